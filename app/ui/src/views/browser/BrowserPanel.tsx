// The browser panel beside the chat: the automation browser's live view, address bar and console.
import { useEffect, useRef, useState } from 'react';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { browserBack, browserDataInfo, browserForward, browserNavigate, subscribeBrowserFrames, subscribeBrowserLogs, subscribeBrowserNavigated } from '../../browser/browser';
import './browser.css';

// What the address field sends: trimmed, "https://" in front unless it names http or https.
export function addressOf(text: string): string {
  const t = text.trim();
  return /^https?:\/\//i.test(t) ? t : `https://${t}`;
}

const levelClass = (level: string) => (level === 'error' ? 'error' : level === 'warning' || level === 'warn' ? 'warn' : level === 'info' ? 'info' : 'other');

export function BrowserPanel() {
  const status = useWorkspace((s) => s.browserStatus);
  const frame = useWorkspace((s) => s.browserFrame);
  const logs = useWorkspace((s) => s.browserLogs);
  const storedUrl = useWorkspace((s) => s.browserUrl);
  const [address, setAddress] = useState(storedUrl);
  const [persistent, setPersistent] = useState<boolean | null>(null);
  const list = useRef<HTMLDivElement>(null);
  // What the user types in the focused field stays theirs until they send it or leave the field:
  // a navigation the page makes meanwhile (a redirect, a late event) moves the stored address only.
  const typing = useRef(false);
  const live = status === 'live';
  const st = getStore().getState;

  useEffect(() => {
    const offFrames = subscribeBrowserFrames((d) => st().setBrowserFrame(d));
    const offLogs = subscribeBrowserLogs((l) => st().appendBrowserLog(l));
    const offNav = subscribeBrowserNavigated((u) => {
      st().setBrowserUrl(u);
      if (!typing.current) setAddress(u);
    });
    return () => {
      offFrames();
      offLogs();
      offNav();
    };
  }, [st]);

  useEffect(() => {
    if (!address && storedUrl) setAddress(storedUrl);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [storedUrl]);

  // Asked each time the browser becomes live; a failure leaves the badge as it was.
  useEffect(() => {
    if (!live) return;
    let on = true;
    browserDataInfo().then(
      (info) => on && setPersistent(!!info.persistent),
      () => {},
    );
    return () => {
      on = false;
    };
  }, [live]);

  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [logs.length]);

  const go = () => {
    if (!live || !address.trim()) return;
    typing.current = false;
    browserNavigate(addressOf(address)).catch(() => {});
  };

  return (
    <aside className="browser-panel" aria-label="Browser panel">
      <div className="bp-head">
        <strong>Browser</strong>
        {live && persistent !== null && (
          <span
            className="tag"
            title={
              persistent
                ? 'Login saved: sites you logged into before stay logged in — no need to scan again'
                : 'First-time login: log in once in the browser and Orvanta remembers it — no login needed next time'
            }
          >
            {persistent ? 'Login remembered' : 'Login required'}
          </span>
        )}
        <span className={`bp-pill ${status}`} data-status={status}>
          {status === 'live' ? '● Connected' : status === 'launching' ? (
            <>
              <span className="spinner mini" /> Connecting
            </>
          ) : status === 'error' ? '● Failed' : 'Idle'}
        </span>
        <span className="grow" />
        <button type="button" title="Close browser panel" aria-label="Close browser panel" onClick={() => st().setBrowserPanelOpen(false)}>
          ✕
        </button>
      </div>
      <div className="bp-address">
        <button type="button" title="Back" aria-label="Back" disabled={!live} onClick={() => browserBack().catch(() => {})}>
          ←
        </button>
        <button type="button" title="Forward" aria-label="Forward" disabled={!live} onClick={() => browserForward().catch(() => {})}>
          →
        </button>
        <input
          value={address}
          disabled={!live}
          aria-label="Address"
          placeholder={live ? 'Enter a URL and press Enter' : 'Browser not connected'}
          onChange={(e) => {
            typing.current = true;
            setAddress(e.target.value);
          }}
          onBlur={() => (typing.current = false)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              go();
            }
          }}
        />
        <button type="button" title="Navigate to URL" aria-label="Navigate to URL" disabled={!live} onClick={go}>
          ↵
        </button>
      </div>
      <div className="bp-view">
        {frame ? (
          <img src={frame} alt="Browser view" />
        ) : (
          <div className="bp-placeholder">
            {status === 'launching' ? (
              'Connecting to browser…'
            ) : live ? (
              'Waiting for view…'
            ) : (
              <>
                <div>Browser not connected</div>
                <div className="muted small">Enable browser control in the composer</div>
              </>
            )}
          </div>
        )}
      </div>
      <div className="bp-console">
        <div className="bp-console-head">
          <span>Console</span>
          <span className="count">{logs.length}</span>
          <span className="grow" />
          <button type="button" className="link small" onClick={() => st().clearBrowserLogs()}>
            Clear
          </button>
        </div>
        <div className="bp-logs" ref={list}>
          {logs.length === 0 ? (
            <div className="muted small">No logs yet</div>
          ) : (
            logs.map((l, i) => (
              <div key={i} className={`bp-log ${levelClass(l.level)}`}>
                › {l.text}
              </div>
            ))
          )}
        </div>
      </div>
    </aside>
  );
}

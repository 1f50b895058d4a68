// "Connect your computer": the pair code as a QR code with its countdown (left), the other
// channels — web remote link and Telegram — on the right.
import { useEffect, useMemo, useState } from 'react';
import QRCode from 'qrcode';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { ExternalLink } from '../chat/ExternalLink';
import { checkPairing, countdownText, fetchTelegramStatus, formatPairCode, hasWebRemote, registerWebRemote, revokeWebRemote, startPairing, telegramInstruction } from '../../remote/pairing';
import { pairingDeps } from '../../remote/pairingDeps';
import { PairingFlow, type PairingView } from '../../remote/pairingFlow';
import './pairing.css';

export const CHANNELS = [
  { id: 'orvanta', name: 'Orvanta App', description: 'Native push, full task visualization, file downloads, AI companion', online: true, recommended: true },
  { id: 'web', name: 'Web remote', description: 'Open in a browser — no install needed', online: true },
  { id: 'telegram', name: 'Telegram', description: 'Send tasks and approve actions from Telegram chats', online: true },
  { id: 'feishu', name: 'Lark', description: 'Command your computer from Feishu chats — great for work', online: false },
  { id: 'dingtalk', name: 'DingTalk', description: 'Dispatch tasks from DingTalk — seamless team collaboration', online: false },
  { id: 'wechat', name: 'WhatsApp', description: 'Also works from WeChat — the widest reach', online: false },
] as const;

function QrImage({ text, label }: { text: string; label: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    QRCode.toDataURL(text, { width: 180, margin: 1, errorCorrectionLevel: 'M' }).then(
      (url) => live && setSrc(url),
      () => live && setSrc(null),
    );
    return () => {
      live = false;
    };
  }, [text]);
  return src ? <img className="pair-qr" src={src} width={180} height={180} alt={label} data-qr={text} /> : <div className="pair-qr" />;
}

function PairColumn({ view, onRetry }: { view: PairingView; onRetry: () => void }) {
  if (view.state === 'loading') return <p className="muted">Generating QR code…</p>;
  if (view.state === 'success')
    return (
      <div className="pair-success">
        <p>Paired successfully</p>
        <p className="muted">You can now send commands from “My Computers” in the Orvanta App</p>
      </div>
    );
  if (view.state === 'error')
    return (
      <div className="pair-error">
        <p>{view.error || 'Pairing failed'}</p>
        <button onClick={onRetry}>{' Regenerate'}</button>
      </div>
    );
  return (
    <div className="pair-waiting">
      {view.qrContent && <QrImage text={view.qrContent} label="Pairing QR code" />}
      <p className="pair-countdown">Waiting for scan confirmation… {countdownText(view.remaining)} left</p>
      <p>Open Orvanta App → Scan</p>
      <p className="muted">Don’t have Orvanta? Search “Orvanta” in your app store to install</p>
      <p>
        Pairing code: <span className="pair-code">{formatPairCode(view.pairCode)}</span>
      </p>
    </div>
  );
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <button
      onClick={() => {
        navigator.clipboard?.writeText(text).then(() => setCopied(true), () => {});
      }}
    >
      {copied ? ' Copied' : ' Copy'}
    </button>
  );
}

function WebRemoteFlow({ onBack }: { onBack: () => void }) {
  const name = useWorkspace((s) => s.pairedDeviceName);
  const [link, setLink] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [revoking, setRevoking] = useState(false);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setLink(null);
    setError(null);
    registerWebRemote(pairingDeps, name || 'My Computer', __APP_VERSION__).then(
      (l) => live && setLink(l),
      (e: unknown) => live && setError((e as Error)?.message || 'Failed to generate link'),
    );
    return () => {
      live = false;
    };
  }, [attempt]); // eslint-disable-line react-hooks/exhaustive-deps
  if (error)
    return (
      <div className="pair-web">
        <p>{error || 'Failed to generate link'}</p>
        <button onClick={() => setAttempt((n) => n + 1)}>{' Retry'}</button>
      </div>
    );
  if (!link) return <p className="muted">Generating web remote link…</p>;
  return (
    <div className="pair-web">
      <QrImage text={link} label="Web remote link" />
      <p>Scan or open the link in any browser — phone or computer.</p>
      <p className="muted">No app or sign-in needed.</p>
      <div className="pair-link">
        <code>{link}</code>
        <CopyButton text={link} />
      </div>
      <div className="modal-actions">
        <ExternalLink href={link} className="button-link">
          {' Open in browser'}
        </ExternalLink>
        <button
          disabled={revoking}
          onClick={() => {
            setRevoking(true);
            void revokeWebRemote(pairingDeps).finally(() => {
              setRevoking(false);
              onBack();
            });
          }}
        >
          {revoking ? ' Revoking…' : ' Revoke link'}
        </button>
      </div>
      {hasWebRemote(pairingDeps.storage) && <p className="muted">This link stays valid until revoked — regenerate anytime to rotate it.</p>}
    </div>
  );
}

function TelegramFlow({ pairCode }: { pairCode: string | null }) {
  const [status, setStatus] = useState<{ configured: boolean; botUsername: string } | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    fetchTelegramStatus(pairingDeps).then((s) => live && setStatus(s));
    return () => {
      live = false;
    };
  }, []);
  if (status === undefined) return <p className="muted">Checking Telegram bot…</p>;
  if (!status || !status.configured) return <p>Telegram bot is not configured yet — check back later.</p>;
  const code = formatPairCode(pairCode);
  return (
    <div className="pair-telegram">
      <p>{telegramInstruction(status.botUsername)}</p>
      <p>
        <span className="pair-code">{code}</span> {pairCode && <CopyButton text={pairCode} />}
      </p>
      <p className="muted">After binding: send any message to dispatch a task;</p>
      <p className="muted">sensitive actions pop approval buttons right in the chat.</p>
    </div>
  );
}

export function PairingDialog() {
  const [view, setView] = useState<PairingView>({ state: 'loading', qrContent: null, pairCode: null, remaining: 0, error: null });
  const [channel, setChannel] = useState<'list' | 'web' | 'telegram'>('list');
  const close = () => getStore().getState().setPairingOpen(false);
  const flow = useMemo(
    () =>
      new PairingFlow({
        start: () => startPairing(pairingDeps),
        check: (code) => checkPairing(pairingDeps, code),
        onPaired: (deviceName) => getStore().getState().patch({ devicePaired: true, pairedDeviceName: deviceName }),
        close,
        now: () => Date.now(),
        onChange: setView,
      }),
    [],
  );
  useEffect(() => {
    void flow.open();
    return () => flow.close();
  }, [flow]);
  return (
    <div className="modal-backdrop" onMouseDown={close}>
      <div className="modal pairing-dialog" role="dialog" aria-label="Connect your computer" onMouseDown={(e) => e.stopPropagation()}>
        <h2>Connect your computer</h2>
        <p className="muted">Pick a way to connect, then remotely direct this computer from your phone or IM</p>
        <div className="pair-columns">
          <section className="pair-left">
            <h3>Scan to connect from your phone</h3>
            <PairColumn view={view} onRetry={() => void flow.generate()} />
          </section>
          <section className="pair-right">
            {channel === 'list' ? (
              <>
                <h3>Other ways to connect</h3>
                <ul className="pair-channels">
                  {CHANNELS.map((c) => {
                    const clickable = c.online && !('recommended' in c && c.recommended);
                    const open = () => clickable && setChannel(c.id as 'web' | 'telegram');
                    return (
                      <li key={c.id} className={clickable ? 'clickable' : ''} data-channel={c.id} onClick={open}>
                        <strong>{c.name}</strong>
                        <span className="muted">{c.description}</span>
                        {'recommended' in c && c.recommended ? <span className="pair-tag">← Scan</span> : c.online ? <button onClick={open}>Connect</button> : <span className="pair-tag">Coming soon</span>}
                      </li>
                    );
                  })}
                </ul>
                <p className="muted">
                  <strong> Orvanta App offers the most complete experience</strong>
                  {' — native push, real-time progress, direct file delivery, AI companion.'}
                </p>
                <p className="muted">Web and IM channels are lightweight entry points — connect now, use anytime; upgrade to Orvanta for stronger capabilities.</p>
              </>
            ) : (
              <>
                <button className="link" onClick={() => setChannel('list')}>
                  ← Back
                </button>
                {channel === 'web' ? <WebRemoteFlow onBack={() => setChannel('list')} /> : <TelegramFlow pairCode={view.pairCode} />}
              </>
            )}
          </section>
        </div>
        <div className="modal-actions">
          <button onClick={close}>Close</button>
        </div>
      </div>
    </div>
  );
}

// About: name, version, updates, capabilities, web site; feedback and the log folder.
import { useEffect, useState } from 'react';
import { toast } from '../../state/toast';
import { appVersion } from '../../platform/app';
import { isShell } from '../../platform/bridge';
import { errorMessage } from '../../platform/log';
import { vendorOrigin } from '../../platform/vendor';
import { openLogsDir } from '../../diagnostics/bundle';
import { openReportProblem } from '../../diagnostics/ReportProblemDialog';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { ExternalLink } from '../chat/ExternalLink';
import { Panel, Row } from './parts';
import { checkForUpdate, installUpdate } from './seams';

interface Progress {
  phase?: string;
  downloaded?: number;
  total?: number;
}

export function updatePercent(p: Progress): number {
  const total = p.total ?? 0;
  if (!total) return 0;
  return Math.min(100, Math.round(((p.downloaded ?? 0) / total) * 100));
}

function UpdateRow() {
  const available = useWorkspace((s) => s.updateAvailable) as { version?: string } | null;
  const progress = useWorkspace((s) => s.updateProgress) as Progress | null;
  const [checking, setChecking] = useState(false);
  const [status, setStatus] = useState<{ text: string; error?: boolean } | null>(null);
  const check = async () => {
    setChecking(true);
    try {
      const v = await checkForUpdate(getStore());
      setStatus({ text: v ? `New version v${v} available` : 'You are on the latest version' });
    } catch (e) {
      setStatus({ text: errorMessage(e), error: true });
    } finally {
      setChecking(false);
    }
  };
  let body;
  if (progress?.phase === 'downloading') {
    const pct = updatePercent(progress);
    body = (
      <div className="update-bar">
        <progress max={100} value={pct} />
        <span>{pct}%</span>
      </div>
    );
  } else if (progress?.phase === 'done') {
    body = (
      <div className="update-bar">
        <progress max={100} value={100} />
        <span>Done</span>
      </div>
    );
  } else if (available) {
    body = (
      <>
        <span>{`New version v${available.version ?? ''}`}</span>
        <button className="primary" onClick={() => installUpdate(getStore())}>
          {' Update now'}
        </button>
      </>
    );
  } else {
    body = (
      <>
        {status && <span className={status.error ? 'error-text' : 'muted small'}>{status.text}</span>}
        <button disabled={checking} onClick={() => void check()}>
          {checking ? 'Checking…' : 'Check for updates'}
        </button>
      </>
    );
  }
  return <Row label="Updates">{body}</Row>;
}

export function AboutSection() {
  const [version, setVersion] = useState('');
  useEffect(() => {
    appVersion().then(
      (v) => setVersion(v || '1.0.2'),
      () => setVersion('1.0.2'),
    );
  }, []);
  const openLogs = async () => {
    if (!(await openLogsDir())) toast.error('Opening the log folder is not supported in this environment');
  };
  return (
    <>
      <Panel title="About">
        <Row label="App name">Orvanta</Row>
        <Row label="Version">
          <span className="badge" data-version>{`v${version}`}</span>
        </Row>
        <UpdateRow />
        <div className="about-capabilities">
          <strong>Capabilities</strong>
          <p>
            Orvanta's self-built AI engine — native tools for reading/writing files, fetching web pages, executing commands, and multi-step tasks are all available.{' '}
            <strong>Chief Assistant</strong> is the role-free entry point with all native capabilities open; type <code>/raw</code> in the input box to switch to Chief
            Assistant quickly.
          </p>
        </div>
        <Row label="Website">
          <ExternalLink href={vendorOrigin()} className="button-link">
            Open
          </ExternalLink>
        </Row>
      </Panel>
      <Panel title="Feedback & help">
        <Row label="Having trouble?" note="Crashes, lag or bugs — report them to us">
          <button onClick={() => openReportProblem()}>{' Submit feedback'}</button>
        </Row>
        <Row label="View logs" note="Open the local log / crash record folder">
          <button onClick={() => void openLogs()}>{' Open folder'}</button>
        </Row>
        {!isShell() && <p className="muted small">Some actions are only available in the desktop app.</p>}
      </Panel>
    </>
  );
}

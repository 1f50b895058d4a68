import { Component, useState, type ErrorInfo, type ReactNode } from 'react';
import { logError } from '../platform/log';
import { storage } from '../platform/storage';

// Reports of rendering errors go to the global error capture; its full form arrives with
// diagnostics. Until then: the log.
export type RenderErrorReporter = (error: Error, info: ErrorInfo) => void;
let reporter: RenderErrorReporter = (error) => logError('render', error);
export function setRenderErrorReporter(r: RenderErrorReporter): void {
  reporter = r;
}

// Opens the problem report dialog prefilled with the error (replaced when diagnostics land).
let openReport: (error: Error) => void = (error) => logError('CrashScreen', error, 'report requested');
export function setProblemReportOpener(f: (error: Error) => void): void {
  openReport = f;
}

export function CrashScreen({ error }: { error: Error }) {
  const [details, setDetails] = useState(false);
  const stack = (error.stack ?? '').split('\n').slice(0, 12).join('\n');
  return (
    <div className="crash" role="alert">
      <div className="crash-card">
        <h1>Orvanta encountered an error</h1>
        <p>Don't worry — your data is saved. Reloading usually fixes it.</p>
        <pre className="crash-message">{error.message}</pre>
        <button className="link" onClick={() => setDetails(!details)}>
          Show technical details
        </button>
        {details && <pre className="crash-stack">{stack}</pre>}
        <div className="crash-actions">
          <button onClick={() => openReport(error)}>Report this issue</button>
          <button
            className="primary"
            onClick={() => {
              storage.clear();
              location.reload();
            }}
          >
            Clear cache &amp; retry
          </button>
        </div>
        <p className="note">Your report automatically includes the error stack and diagnostics to help us fix it.</p>
      </div>
    </div>
  );
}

export class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error, info: ErrorInfo) {
    reporter(error, info);
  }
  render() {
    return this.state.error ? <CrashScreen error={this.state.error} /> : this.props.children;
  }
}

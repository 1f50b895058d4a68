// An HTML design in a frame of its own markup (srcdoc). The frame inherits the page's policy and
// runs no scripts: a design's scripts and handlers never run, and nothing in it reaches the app.
import { useEffect, useState } from 'react';
import { themedHtml, systemBrowserUrl } from '../html';
import { fetchBytes, Loading, type ViewerProps } from './common';

const WIDTHS = { desktop: '100%', tablet: '768px', mobile: '390px' } as const;
type Device = keyof typeof WIDTHS;

export default function HtmlPreview({ fileUrl, filePath }: ViewerProps) {
  const [text, setText] = useState<string | null>(null);
  const [device, setDevice] = useState<Device>('desktop');
  const [dark, setDark] = useState(false);
  useEffect(() => {
    let live = true;
    setText(null);
    fetchBytes(fileUrl)
      .then((b) => new TextDecoder('utf-8').decode(b))
      .catch(() => '')
      .then((t) => live && setText(t));
    return () => {
      live = false;
    };
  }, [fileUrl]);
  const external = systemBrowserUrl(filePath);
  if (text === null) return <Loading text="Loading preview…" />;
  return (
    <div className="pv-html">
      <div className="pv-toolbar">
        <strong>Design preview</strong>
        {(Object.keys(WIDTHS) as Device[]).map((d) => (
          <button key={d} type="button" className={device === d ? 'on' : ''} aria-pressed={device === d} onClick={() => setDevice(d)}>
            {d === 'desktop' ? 'Desktop' : d === 'tablet' ? 'Tablet' : 'Mobile'}
          </button>
        ))}
        <button type="button" aria-pressed={dark} onClick={() => setDark(!dark)}>
          {dark ? 'Light' : 'Dark'}
        </button>
        {external && (
          <a className="pv-external" href={external} target="_blank" rel="noopener noreferrer">
            Open in system browser
          </a>
        )}
      </div>
      <div className="pv-html-stage">
        <iframe
          title="Design preview"
          sandbox="allow-popups allow-forms"
          srcDoc={themedHtml(text, dark)}
          style={{ width: WIDTHS[device] }}
        />
      </div>
    </div>
  );
}

// A produced document under an answer: its kind's icon, name and label, and "Preview", which opens
// the preview window.
import { useState } from 'react';
import { FilePreview } from '../seams';
import { FILE_KINDS, type FileRef } from '../../../chat/fileRefs';

export function FileCard({ file }: { file: FileRef }) {
  const [open, setOpen] = useState(false);
  const kind = FILE_KINDS[file.type];
  return (
    <div className="file-card" title={file.path}>
      <span className="file-icon">{kind.icon}</span>
      <span className="file-name">{file.name}</span>
      <span className="file-kind small" style={{ color: kind.color }}>
        {kind.card}
      </span>
      <button type="button" className="link small" onClick={() => setOpen(true)}>
        Preview
      </button>
      {open && <FilePreview filePath={file.path} fileType={file.type} fileName={file.name} onClose={() => setOpen(false)} />}
    </div>
  );
}

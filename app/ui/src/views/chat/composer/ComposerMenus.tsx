// The composer's image menu, the attach button and the attachment chip.
import { useState } from 'react';
import { toast } from '../../../frame/toast';
import { isShell } from '../../../platform/bridge';
import { errorMessage } from '../../../platform/log';
import { getStore } from '../../../state/store';
import { chatActions } from '../actions';
import { attachedFile, DOC_EXTENSIONS, extensionOf, extractText, sizeKb, TO_PDF_EXTENSIONS, toPdfText, type AttachedFile } from './attachments';
import { composerImage, imageTypeFor, type ComposerImage } from './images';

const IMAGE_ACCEPT = 'image/jpeg,image/png,image/webp,image/gif';
export const SAMPLE_IMAGE_PROMPT = 'Please generate an image with GPT Image 2 (write your image description here): an orange cat under the moonlight, watercolor style.';
export const OCR_PROMPT = 'Please recognize all text in this image and output it in the original format (use OCR).';
export const generateImagePrompt = (text: string) => `Please generate an image with GPT Image 2: ${text}. Show me the image when it's done.`;

// Opens the page's file chooser (in the shell a GTK chooser) and answers the chosen file.
export function pickFile(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.style.display = 'none';
    input.onchange = () => {
      resolve(input.files?.[0] ?? null);
      input.remove();
    };
    input.oncancel = () => {
      resolve(null);
      input.remove();
    };
    document.body.appendChild(input);
    input.click();
  });
}

export async function imageFromFile(file: File): Promise<ComposerImage> {
  const type = file.type || imageTypeFor(file.name);
  return composerImage(new Uint8Array(await file.arrayBuffer()), file.name, type);
}

export function ImageMenu({ onImage, onError }: { onImage(img: ComposerImage): void; onError(text: string): void }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const upload = async () => {
    setOpen(false);
    const f = await pickFile(IMAGE_ACCEPT);
    if (!f) return null;
    try {
      const img = await imageFromFile(f);
      return img;
    } catch (e) {
      onError(errorMessage(e) || 'Failed to read image');
      return null;
    }
  };
  const generate = async () => {
    setOpen(false);
    const st = getStore().getState();
    if (!st.input.trim()) {
      st.patch({ input: SAMPLE_IMAGE_PROMPT });
      toast.info('Sample prompt filled — edit and press Enter to send');
      return;
    }
    setBusy(true);
    try {
      st.patch({ input: generateImagePrompt(st.input.trim()) });
      await chatActions().send();
    } catch (e) {
      toast.error(`Generation failed: ${errorMessage(e)}`);
    } finally {
      setBusy(false);
    }
  };
  // Recognition sends its own text and its one image directly: a draft in the box stays.
  const recognize = async () => {
    const img = await upload();
    if (!img) return;
    try {
      await chatActions().sendDirect(OCR_PROMPT, [img]);
    } catch (e) {
      toast.error(`Recognition failed: ${errorMessage(e)}`);
    }
  };
  return (
    <span className="menu-anchor">
      <button type="button" className="icon-btn" title="Image (upload / AI generate / OCR)" disabled={busy} onClick={() => setOpen(!open)}>
        🖼️
      </button>
      {open && (
        <span className="menu up">
          <button type="button" onClick={() => upload().then((img) => img && onImage(img))}>Upload image (let AI see it)</button>
          <button type="button" onClick={generate}>AI generate image ($0.05 each)</button>
          <button type="button" onClick={recognize}>Recognize image text</button>
        </span>
      )}
    </span>
  );
}

export function docAccept(): string {
  const exts = isShell() ? DOC_EXTENSIONS : DOC_EXTENSIONS.filter((e) => e !== 'dxf' && e !== 'dwg');
  return [...exts.map((e) => `.${e}`), ...(isShell() ? [] : ['text/*'])].join(',');
}

export async function attachPicked(onAttach: (f: AttachedFile) => void, onError: (t: string) => void): Promise<string | null> {
  const f = await pickFile(docAccept());
  if (!f) return null;
  try {
    const text = await extractText(new Uint8Array(await f.arrayBuffer()), f.name);
    onAttach(attachedFile(f.name, text));
    return f.name;
  } catch (e) {
    onError(errorMessage(e));
    return null;
  }
}

export function AttachButton({ onAttach, onError }: { onAttach(f: AttachedFile): void; onError(text: string): void }) {
  return (
    <button type="button" className="icon-btn" title="Attach local file" onClick={() => void attachPicked(onAttach, onError)}>
      📎
    </button>
  );
}

export function AttachmentChip({ file, onRemove }: { file: AttachedFile; onRemove(): void }) {
  const convert = async () => {
    try {
      await chatActions().sendDirect(toPdfText(file.name));
    } catch (e) {
      toast.error(`Conversion failed: ${errorMessage(e)}`);
    }
  };
  return (
    <div className="attachment-chip">
      <span className="attachment-name">📄 {file.name}</span>
      {file.type === 'dxf' && <span className="tag">CAD · Parsed</span>}
      <span className="muted small">{sizeKb(file.size)}</span>
      {TO_PDF_EXTENSIONS.includes(extensionOf(file.name)) && (
        <button type="button" className="link small" onClick={convert}>
          To PDF
        </button>
      )}
      <button type="button" className="link small" title="Remove attachment" onClick={onRemove}>
        ×
      </button>
    </div>
  );
}

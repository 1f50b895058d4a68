// The composer's image menu, the attach button and the attachment chip.
import { useState } from 'react';
import { toast } from '../../../state/toast';
import { errorMessage } from '../../../platform/log';
import { getStore } from '../../../state/store';
import { chatActions } from '../actions';
import { attachedFile, DOC_EXTENSIONS, extensionOf, extractText, sizeKb, TO_PDF_EXTENSIONS, toPdfText, type AttachedFile } from './attachments';
import { composerImage, imageTypeFor, type ComposerImage } from './images';
import { IMAGE_PICK, pickFile, type PickedFile, type PickRequest } from './pick';

export const SAMPLE_IMAGE_PROMPT = 'Please generate an image with GPT Image 2 (write your image description here): an orange cat under the moonlight, watercolor style.';
export const OCR_PROMPT = 'Please recognize all text in this image and output it in the original format (use OCR).';
export const generateImagePrompt = (text: string) => `Please generate an image with GPT Image 2: ${text}. Show me the image when it's done.`;

// The browser input gives the file's own type; the native dialog only its name.
export async function imageFromFile(file: PickedFile): Promise<ComposerImage> {
  const type = file.type || imageTypeFor(file.name);
  return composerImage(await file.bytes(), file.name, type);
}

export function ImageMenu({ onImage, onError }: { onImage(img: ComposerImage): void; onError(text: string): void }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const upload = async () => {
    setOpen(false);
    try {
      const f = await pickFile(IMAGE_PICK);
      if (!f) return null;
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

// Desktop: every document kind (CAD drawings too); browser: the same without dxf and dwg, plus
// any text type.
export function documentPick(): PickRequest {
  const browserExts = DOC_EXTENSIONS.filter((e) => e !== 'dxf' && e !== 'dwg');
  return {
    filter: { name: 'Documents', extensions: DOC_EXTENSIONS },
    accept: [...browserExts.map((e) => `.${e}`), 'text/*'].join(','),
  };
}

export async function attachPicked(onAttach: (f: AttachedFile) => void, onError: (t: string) => void): Promise<string | null> {
  try {
    const f = await pickFile(documentPick());
    if (!f) return null;
    const text = await extractText(await f.bytes(), f.name);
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

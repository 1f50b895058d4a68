// Voice: recording from the microphone and recognition by the vendor ("/asr"), and reading an
// answer aloud ("/tts"), both under "/api/orvanta" of the vendor host.
import { authHeaders } from '../../../api/auth';
import { httpFetch } from '../../../api/http';
import { vendorRoot } from '../../../platform/vendor';

export const speechBase = () => `${vendorRoot()}/api/orvanta`;

async function replyError(r: Response, prefix: string): Promise<Error> {
  let msg = '';
  try {
    const j = (await r.json()) as { error?: unknown; message?: unknown };
    msg = typeof j.error === 'string' ? j.error : typeof j.message === 'string' ? j.message : '';
  } catch {
    // no JSON body
  }
  return new Error(msg || `${prefix} ${r.status}`);
}

// Posts a recording and answers its text.
export async function recognizeSpeech(audio: Blob): Promise<string> {
  const form = new FormData();
  form.append('audio', audio, 'voice.webm');
  const r = await httpFetch(`${speechBase()}/asr`, { method: 'POST', body: form, headers: authHeaders(), timeout: 60_000 });
  if (!r.ok) throw await replyError(r, 'ASR');
  const j = (await r.json()) as { success?: boolean; text?: string; error?: string };
  if (j.success !== true || typeof j.text !== 'string') throw new Error(j.error || '语音识别失败');
  return j.text;
}

export interface Recording {
  stop(): Promise<string>;
  cancel(): void;
}

// Starts recording; stop() ends it and answers the recognised text.
export async function startVoiceRecording(): Promise<Recording> {
  if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === 'undefined') throw new Error('当前环境不支持麦克风');
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (e) {
    throw new Error((e as Error)?.message || '无法访问麦克风');
  }
  const recorder = new MediaRecorder(stream);
  const chunks: Blob[] = [];
  recorder.ondataavailable = (e) => {
    if (e.data.size) chunks.push(e.data);
  };
  recorder.start();
  const release = () => stream.getTracks().forEach((t) => t.stop());
  return {
    stop: () =>
      new Promise<string>((resolve, reject) => {
        recorder.onstop = () => {
          release();
          // The recorder's own type: some engines name none of the usual audio types.
          recognizeSpeech(new Blob(chunks, { type: recorder.mimeType || 'audio/webm' })).then(resolve, reject);
        };
        recorder.stop();
      }),
    cancel: () => {
      recorder.onstop = null;
      if (recorder.state !== 'inactive') recorder.stop();
      release();
    },
  };
}

let playing: HTMLAudioElement | null = null;

// Reads text aloud, stopping anything still playing.
export async function speakText(text: string): Promise<void> {
  const r = await httpFetch(`${speechBase()}/tts`, {
    method: 'POST',
    body: JSON.stringify({ text }),
    headers: authHeaders({ 'content-type': 'application/json' }),
    timeout: 60_000,
  });
  if (!r.ok) throw await replyError(r, 'TTS');
  const blob = await r.blob();
  if (playing) {
    playing.pause();
    URL.revokeObjectURL(playing.src);
  }
  const audio = new Audio(URL.createObjectURL(blob));
  playing = audio;
  audio.onended = () => URL.revokeObjectURL(audio.src);
  await audio.play();
}

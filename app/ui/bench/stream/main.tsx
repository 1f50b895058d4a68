// One renderer of the streaming benchmark per page load (?mode=ours|react-markdown|streamdown|
// react-markdown-once, or bare: nothing drawn, the page only holds the chat's styles for the
// driver's plain-page peer; &answer=big for the 1 MB answer; react-markdown-once draws only the whole
// text, once, after the last event):
// events arrive every 2 ms (a message-channel pump, not clamped like timers); the text reaches
// React at most once per animation frame, as the chat driver's batcher hands it on. The page
// records frame times, long tasks, the time from the last event to the final DOM, and the heap.
import { useEffect, useLayoutEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { Streamdown } from 'streamdown';
import { ParseMeterContext } from '../../src/views/chat/markdown/context';
import { Markdown } from '../../src/views/chat/markdown/Markdown';
import { answerShape, benchAnswer, bigAnswer, conversationTexts, pieces } from './answer.mjs';
// The chat's own styles (code slices are blocks), for every renderer alike.
import '../../src/views/chat/chat.css';

const params = new URLSearchParams(location.search);
const mode = params.get('mode') ?? 'ours';
const interval = Number(params.get('interval') ?? 2);
const answer = params.get('answer') === 'big' ? bigAnswer() : benchAnswer();
const shape = answerShape(answer);
const events = pieces(answer);
const meter = { chars: 0, parses: 0 };

interface Result {
  mode: string;
  events: number;
  bytes: number;
  frames: number[];
  longTasks: number[];
  lastEventToFinalDom: number;
  streamMs: number;
  heapBytes: number | null;
  parserChars: number | null;
  finalTextOk: boolean;
  // The longest the page went without running a task of ours (an upper bound of its longest task).
  stalls: number[];
}

declare global {
  interface Window {
    __benchResult?: Result;
  }
}

const longTasks: number[] = [];
try {
  new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push(e.duration))).observe({ type: 'longtask', buffered: true });
} catch {
  // no long-task timing in this browser
}

// Gaps over 50 ms between turns of a message-channel loop: the page ran something else that long.
const stalls: number[] = [];
let pinging = true;
{
  const ping = new MessageChannel();
  let last = performance.now();
  ping.port1.onmessage = () => {
    const now = performance.now();
    if (now - last > 50) stalls.push(now - last);
    last = now;
    if (pinging) setTimeout(() => ping.port2.postMessage(0), 0);
  };
  ping.port2.postMessage(0);
}

function Renderer({ text, streaming }: { text: string; streaming: boolean }) {
  if (mode === 'react-markdown-once') return streaming ? null : <ReactMarkdown remarkPlugins={[remarkGfm]}>{text}</ReactMarkdown>;
  if (mode === 'react-markdown') return <ReactMarkdown remarkPlugins={[remarkGfm]}>{text}</ReactMarkdown>;
  if (mode === 'streamdown') return <Streamdown isAnimating={streaming}>{text}</Streamdown>;
  return (
    <ParseMeterContext.Provider value={meter}>
      <Markdown text={text} streaming={streaming} />
    </ParseMeterContext.Provider>
  );
}

let received = '';
let lastEventAt = 0;
let done = false;

function App() {
  const [shown, setShown] = useState({ text: '', streaming: true });
  useEffect(() => {
    const frames: number[] = [];
    let prev = performance.now();
    let handed = '';
    const start = performance.now();
    let raf = 0;
    const frame = (now: number) => {
      frames.push(now - prev);
      prev = now;
      if (received !== handed) {
        handed = received;
        setShown({ text: handed, streaming: !done });
      } else if (done) {
        setShown({ text: handed, streaming: false });
      }
      raf = requestAnimationFrame(frame);
    };
    raf = requestAnimationFrame(frame);

    // The event pump: event i is due 2·i ms after the start; every due event is appended.
    const channel = new MessageChannel();
    let next = 0;
    channel.port1.onmessage = () => {
      const due = Math.min(events.length, Math.floor((performance.now() - start) / interval) + 1);
      while (next < due) received += events[next++];
      if (next < events.length) channel.port2.postMessage(0);
      else {
        lastEventAt = performance.now();
        done = true;
      }
    };
    channel.port2.postMessage(0);

    // The final DOM: the last event is in and the page shows the answer's last words.
    const tail = answer.trim().split('\n').pop()!.replace(/^> /, '').slice(-30);
    const check = () => {
      if (!done) return void requestAnimationFrame(check);
      const root = document.getElementById('root')!;
      const drawn = root.querySelectorAll('h2').length === shape.h2 && root.querySelectorAll('table').length === shape.tables;
      if (drawn && (root.textContent ?? '').includes(tail) && root.textContent!.length > answer.length * 0.7) {
        const end = performance.now();
        cancelAnimationFrame(raf);
        setTimeout(() => {
          pinging = false;
          const mem = (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory;
          window.__benchResult = {
            mode,
            events: events.length,
            bytes: new TextEncoder().encode(answer).length,
            frames: frames.slice(1),
            longTasks,
            lastEventToFinalDom: end - lastEventAt,
            streamMs: lastEventAt - start,
            heapBytes: mem ? mem.usedJSHeapSize : null,
            parserChars: mode === 'ours' ? meter.chars : null,
            finalTextOk: received === answer,
            stalls,
          };
        }, 50);
        return;
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
    return () => cancelAnimationFrame(raf);
  }, []);
  return <Renderer text={shown.text} streaming={shown.streaming} />;
}

// ?mode=conversation: the texts of a 1,000-message conversation, each drawn once by react-markdown
// (the conversation benchmark's peer); the time from the render call to the first frame after it.
function Conversation({ texts, onDrawn }: { texts: string[]; onDrawn: () => void }) {
  useLayoutEffect(onDrawn, [onDrawn]);
  return (
    <>
      {texts.map((t, i) => (
        <div key={i} className="message">
          <ReactMarkdown remarkPlugins={[remarkGfm]}>{t}</ReactMarkdown>
        </div>
      ))}
    </>
  );
}

declare global {
  interface Window {
    __drawConversation?: () => Promise<number>;
  }
}

if (mode === 'conversation') {
  const root = createRoot(document.getElementById('root')!);
  window.__drawConversation = () =>
    new Promise((resolve) => {
      const start = performance.now();
      const drawn = () =>
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => resolve(performance.now() - start);
          ch.port2.postMessage(0);
        });
      root.render(<Conversation texts={conversationTexts()} onDrawn={drawn} />);
    });
} else if (mode !== 'bare') createRoot(document.getElementById('root')!).render(<App />);

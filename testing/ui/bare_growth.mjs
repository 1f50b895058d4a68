// The streaming benchmarks' platform peer: a plain page grows a given final DOM (the chat's own
// Markdown output for the answer) in document order as the answer's bytes would arrive — one DOM
// commit per animation frame, no parser, no React — so its frame times show what laying out and
// drawing that growing document costs the browser itself. Run in the page as
// `(${BARE_GROWTH})(html, options)` after the driver's stall probe (window.__stalls, stopped by
// window.__pinging = false); it resolves with the same figures as the other rows.
export const BARE_GROWTH = String(async function growBare(html, { events, interval, width, className }) {
  const template = document.createElement('template');
  template.innerHTML = html;
  const totalText = template.content.textContent.length;
  const scroller = document.createElement('div');
  scroller.style.cssText = 'position:fixed;inset:0;overflow:auto;background:var(--bg, #fff);z-index:2147483647';
  const host = document.createElement('div');
  host.className = className;
  host.style.cssText = `width:${width}px;margin:0 auto`;
  scroller.append(host);
  document.body.append(scroller);
  const root = document.getElementById('root');
  const rootDisplay = root?.style.display;
  if (root) root.style.display = 'none';

  // The copy so far: a stack of [source node, its copy, index of the next child to copy].
  const stack = [[template.content, host, 0]];
  let shownText = 0;
  let partial = null;
  const growTo = (target) => {
    while (shownText < target && stack.length) {
      if (partial) {
        const take = Math.min(partial.rest.length, target - shownText);
        partial.node.appendData(partial.rest.slice(0, take));
        partial.rest = partial.rest.slice(take);
        shownText += take;
        if (!partial.rest) partial = null;
        continue;
      }
      const top = stack[stack.length - 1];
      const src = top[0].childNodes[top[2]++];
      if (!src) {
        stack.pop();
        continue;
      }
      if (src.nodeType === Node.TEXT_NODE) {
        const node = document.createTextNode('');
        top[1].append(node);
        partial = { node, rest: src.data };
      } else {
        const copy = src.cloneNode(false);
        top[1].append(copy);
        stack.push([src, copy, 0]);
      }
    }
  };

  const frames = [];
  const layouts = [];
  const start = performance.now();
  let prev = start;
  let lastAt = 0;
  const end = await new Promise((resolve) => {
    const frame = (now) => {
      frames.push(now - prev);
      prev = now;
      const due = Math.min(events, Math.floor((performance.now() - start) / interval) + 1);
      if (due === events && !lastAt) lastAt = performance.now();
      const t0 = performance.now();
      growTo(due === events ? Infinity : Math.floor((totalText * due) / events));
      // Reading the height lays the page out now: the time of the DOM change, style and layout.
      const height = scroller.scrollHeight;
      layouts.push(performance.now() - t0);
      scroller.scrollTop = height;
      if (lastAt && !stack.length) {
        // The frame after the last commit has drawn it.
        requestAnimationFrame(() => resolve(performance.now()));
        return;
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  window.__pinging = false;
  scroller.remove();
  if (root) root.style.display = rootDisplay;
  return { frames: frames.slice(1), layouts, stalls: window.__stalls, lastEventToFinalDom: end - lastAt, streamMs: lastAt - start };
});

// The phone page: status card, employee chips, the command box with its progress, and the
// history. Every text from the service or the history is set as text, never as markup.
import { addHistory, HISTORY_KEY, historyTime, pollResult, readHistory, shortCmd, STATUS_MS, takeTokenFromUrl, TOKEN_KEY } from './logic';

interface Chip {
  agentId: string;
  name: string;
}
const CHIPS: Chip[] = [{ agentId: '', name: '首席助理' }];

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

const store = {
  get: (k: string) => {
    try {
      return localStorage.getItem(k);
    } catch {
      return null;
    }
  },
  set: (k: string, v: string) => {
    try {
      localStorage.setItem(k, v);
    } catch {
      // private mode: kept for this visit only
    }
  },
  remove: (k: string) => {
    try {
      localStorage.removeItem(k);
    } catch {
      // unavailable
    }
  },
};

export function mountPhonePage(root: HTMLElement): void {
  const { token: fromUrl, cleanUrl } = takeTokenFromUrl(location.href);
  if (fromUrl) store.set(TOKEN_KEY, fromUrl);
  if (cleanUrl !== location.pathname + location.search + location.hash) history.replaceState(history.state, '', cleanUrl);
  const token = fromUrl || store.get(TOKEN_KEY);
  document.title = 'Calvane · 远程指挥';
  root.textContent = '';
  root.className = 'rp';

  const header = el('header', 'rp-header');
  header.append(el('div', 'rp-badge', 'C'), el('h1', undefined, 'Calvane · 远程指挥'), el('p', 'rp-sub', '在手机上给电脑里的 AI 员工派活。指令发到你登录的桌面端执行，结果回传这里。'));
  root.append(header);

  if (!token) {
    const cover = el('div', 'rp-cover');
    cover.append(el('h2', undefined, '请先登录'), el('p', undefined, '请先在电脑上打开Calvane桌面端登录，然后用桌面端生成的远程指挥链接（含你的登录凭证）在手机上打开。'));
    root.append(cover);
    return;
  }

  const api = (path: string, init: RequestInit = {}) =>
    fetch(`/api/remote${path}`, {
      ...init,
      headers: { Authorization: `Bearer ${token}`, ...(init.body ? { 'Content-Type': 'application/json' } : {}) },
    });

  // Status card.
  const status = el('section', 'rp-card rp-status');
  const statusTitle = el('strong', undefined, '检查桌面端状态…');
  const statusSub = el('span', 'rp-muted', '');
  status.append(statusTitle, statusSub);
  const setStatus = (title: string, sub: string, cls: string) => {
    statusTitle.textContent = title;
    statusSub.textContent = sub;
    status.dataset.state = cls;
  };
  const checkStatus = async () => {
    try {
      const r = await api('/status');
      if (!r.ok) throw new Error(String(r.status));
      const body = (await r.json()) as { online?: unknown };
      if (body.online === true) setStatus('桌面端在线', '可以派活了', 'online');
      else setStatus('桌面端离线', '请打开Calvane桌面应用并登录', 'offline');
    } catch {
      setStatus('无法连接服务器', '请检查网络', 'error');
    }
  };
  void checkStatus();
  setInterval(() => void checkStatus(), STATUS_MS);

  // Employee chips.
  let agentId = '';
  const chips = el('section', 'rp-card');
  chips.append(el('h3', undefined, '派给哪个员工'));
  const chipRow = el('div', 'rp-chips');
  for (const c of CHIPS) {
    const b = el('button', c.agentId === agentId ? 'rp-chip on' : 'rp-chip', c.name);
    b.type = 'button';
    b.onclick = () => {
      agentId = c.agentId;
      for (const x of chipRow.children) x.classList.toggle('on', x === b);
    };
    chipRow.append(b);
  }
  chips.append(chipRow);

  // Command box and progress.
  const box = el('section', 'rp-card');
  const input = el('textarea', 'rp-input');
  input.placeholder = '给 AI 员工的指令，例如：帮我查一下今天店铺的销量数据并总结';
  const send = el('button', 'rp-send', '派给 AI 员工');
  send.type = 'button';
  const hint = el('p', 'rp-muted', '桌面端将用你的账号执行');
  const progress = el('div', 'rp-progress');
  progress.hidden = true;
  const progressTitle = el('strong');
  const progressBody = el('div', 'rp-result');
  progress.append(progressTitle, progressBody);
  box.append(input, send, hint, progress);
  const showProgress = (title: string, body: string, state: string) => {
    progress.hidden = false;
    progress.dataset.state = state;
    progressTitle.textContent = title;
    progressBody.textContent = body;
  };

  // History.
  const hist = el('section', 'rp-card');
  const histHead = el('div', 'rp-hist-head');
  const clear = el('button', 'rp-link', '清空');
  clear.type = 'button';
  histHead.append(el('h3', undefined, '最近指令'), clear);
  const list = el('ul', 'rp-history');
  hist.append(histHead, list);
  const renderHistory = () => {
    const entries = readHistory(store.get(HISTORY_KEY));
    list.textContent = '';
    if (!entries.length) {
      list.append(el('li', 'rp-muted', '还没有指令记录'));
      return;
    }
    for (const e of entries) {
      const li = el('li', 'rp-entry');
      const shown = shortCmd(e.cmd);
      li.append(el('div', 'rp-cmd', shown), el('div', 'rp-muted', `${historyTime(e.at)} · 点击重新派发`));
      li.onclick = () => {
        input.value = shown;
        input.focus();
      };
      list.append(li);
    }
  };
  clear.onclick = () => {
    store.remove(HISTORY_KEY);
    renderHistory();
  };
  renderHistory();

  send.onclick = async () => {
    const message = input.value.trim();
    if (!message) return;
    send.disabled = true;
    showProgress('执行中', 'AI 员工执行中…', 'running');
    let requestId: string;
    try {
      const r = await api('/send', { method: 'POST', body: JSON.stringify(agentId ? { message, agentId } : { message }) });
      const body = (await r.json().catch(() => ({}))) as { requestId?: unknown; error?: unknown };
      if (!r.ok || typeof body.requestId !== 'string') throw new Error(typeof body.error === 'string' && body.error ? body.error : '派活失败');
      requestId = body.requestId;
    } catch (e) {
      showProgress('出错', (e as Error)?.message || '派活失败', 'error');
      send.disabled = false;
      return;
    }
    pollResult(
      async () => {
        const r = await api(`/result?requestId=${encodeURIComponent(requestId)}`);
        if (!r.ok) return { ready: false };
        const b = (await r.json()) as { ready?: unknown; content?: unknown };
        return b.ready === true ? { ready: true, content: typeof b.content === 'string' ? b.content : '' } : { ready: false };
      },
      (o) => {
        send.disabled = false;
        if (o.ready) {
          showProgress('完成', o.content, 'done');
          store.set(HISTORY_KEY, JSON.stringify(addHistory(readHistory(store.get(HISTORY_KEY)), message, o.content, Date.now())));
          renderHistory();
        } else showProgress('超时', '未收到结果（任务可能仍在桌面端执行）', 'timeout');
      },
    );
  };

  root.append(status, chips, box, hist, el('footer', 'rp-footer', 'Calvane · 让 AI 员工真干活'));
}

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { registerConfirmHandler } from '../state/confirm';
import { setStoreRef } from '../state/store';
import { createWorkspaceStore } from '../composition';
import { storage } from '../platform/storage';
import { addressOf } from '../views/browser/BrowserPanel';
import { PUBLISH_WAITS, publishSocial } from './browser';
import { beginAiCall, classify, guard, verdict, type BrowserAction } from './guard';
import { publishContent } from '../views/browser/PublishDialog';
import { appendLog, MAX_BROWSER_LOGS } from './slice';

const act = (target: string, extra: Partial<BrowserAction> = {}): BrowserAction => ({ tool: 'browser_click', target, ...extra });

describe('classification', () => {
  it.each([
    ['a payment word', 'Click [Pay now]', 'hand_off'],
    ['paywall in any case', 'Type into [#x] PAYWALL', 'hand_off'],
    ['"format the disk"', 'Click [format the disk]', 'hand_off'],
    ['"formatting" still counts', 'Click [formatting tools]', 'hand_off'],
    ['"information" is not "format"', 'Type into [#body] some information here', 'none'],
    ['a Chinese hand-off word inside text', 'Click [立即付款吧]', 'hand_off'],
    ['delete asks always', 'Click [delete]', 'always'],
    ['发布 asks always', 'Type into [标题] 今天发布', 'always'],
    ['upload is pre-approval', 'Click [upload file]', 'pre_approval'],
    ['plain navigation', 'Navigate to https://example.com', 'none'],
  ])('%s', (_n, target, mode) => {
    expect(classify(act(target)).mode).toBe(mode);
  });

  it.each([
    ['https://www.paypal.com/x', 'hand_off'],
    ['https://paypal.com', 'hand_off'],
    ['https://notpaypal.com', 'none'],
    ['https://my.bank/', 'hand_off'],
    ['https://example.com/bank', 'none'],
  ])('payment host %s', (url, mode) => {
    expect(classify({ tool: 'browser_navigate', target: 'Go', url }).mode).toBe(mode);
  });

  it('words in the arguments count', () => {
    expect(classify(act('Click [x]', { args: { selector: '#delete-btn' } })).mode).toBe('always');
  });
});

describe('verdicts', () => {
  const modes = ['hand_off', 'always', 'pre_approval', 'none'] as const;
  it.each([
    ['plan', ['hand_off', 'blocked', 'blocked', 'proceed']],
    ['full', ['hand_off', 'proceed', 'proceed', 'proceed']],
    ['ask', ['hand_off', 'confirm', 'confirm', 'proceed']],
    ['auto', ['hand_off', 'confirm', 'proceed', 'proceed']],
  ])('mode %s', (permission, verdicts) => {
    expect(modes.map((m) => verdict({ mode: m, id: '' }, permission))).toEqual(verdicts);
  });

  it('the guard runs only inside a counted sequence; releasing twice counts once', async () => {
    await expect(guard(act('Click [delete]'), 'plan', null)).resolves.toBeUndefined();
    const release = beginAiCall();
    const other = beginAiCall();
    release();
    release();
    await expect(guard(act('Click [delete]'), 'plan', null)).rejects.toThrow('This action was blocked in read-only Plan mode: This action (Click [delete]) may delete data');
    other();
    await expect(guard(act('Click [delete]'), 'plan', null)).resolves.toBeUndefined();
  });

  it.each([
    ['no channel', null, 'This action needs confirmation but no confirmation channel is available; aborted: '],
    ['a channel saying no', async () => false, 'You rejected this action: Click [delete]'],
  ])('confirmation: %s', async (_n, channel, text) => {
    const release = beginAiCall();
    try {
      await expect(guard(act('Click [delete]'), 'auto', channel)).rejects.toThrow(text);
      await expect(guard(act('Click [paywall]'), 'full', async () => true)).rejects.toThrow('This action must be completed by you personally (the AI has stopped): ');
    } finally {
      release();
    }
  });
});

describe('panel helpers', () => {
  it.each([
    ['example.com', 'https://example.com'],
    ['  http://a.test/x ', 'http://a.test/x'],
    ['HTTPS://b.test', 'HTTPS://b.test'],
  ])('address %s', (typed, url) => expect(addressOf(typed)).toBe(url));

  it('the 201st log line drops the first', () => {
    let list = Array.from({ length: MAX_BROWSER_LOGS }, (_, i) => ({ level: 'log', text: `l${i}` }));
    list = appendLog(list, { level: 'error', text: 'new' });
    expect(list.length).toBe(200);
    expect(list[0].text).toBe('l1');
    expect(list[199].text).toBe('new');
  });

  it('publish content: the last question, white space folded, 20 characters; the last answer', () => {
    expect(publishContent([{ role: 'user', content: ' write   a post about\n spring sales now ' }, { role: 'assistant', content: 'Body' }])).toEqual({ title: 'write a post about s', body: 'Body' });
    expect(publishContent([])).toEqual({ title: 'Share', body: '' });
  });
});

describe('publishing through the bridge', () => {
  let calls: { cmd: string; args: Record<string, unknown> }[];
  let present: Set<string>;
  beforeEach(() => {
    calls = [];
    present = new Set(['#title', '[contenteditable="true"]', '[class*="publish"]']);
    window.__ORV__ = {
      invoke: async (cmd: string, args?: unknown) => {
        const a = (args ?? {}) as Record<string, unknown>;
        calls.push({ cmd, args: a });
        if ((cmd === 'browser_click' || cmd === 'browser_type') && !present.has(String(a.selector))) throw new Error('元素未找到');
        return { ok: true };
      },
      listen: () => () => {},
      Channel: class {} as never,
    };
    PUBLISH_WAITS.afterNavigate = 0;
    PUBLISH_WAITS.beforeType = 0;
    storage.set('qv_browser_sites', JSON.stringify({ publishUrls: { xiaohongshu: 'http://127.0.0.1:9/editor' } }));
    const store = createWorkspaceStore();
    setStoreRef(store);
  });
  afterEach(() => {
    delete window.__ORV__;
    registerConfirmHandler(null);
    storage.remove('qv_browser_sites');
  });

  it('fills the first title and body fields found, without publishing', async () => {
    const stages: string[] = [];
    const r = await publishSocial('xiaohongshu', 'Spring', 'Body text', { onStage: (s) => stages.push(s) });
    expect(r).toEqual({ ok: true, titleSelector: '#title', bodySelector: '[contenteditable="true"]', submitted: false });
    expect(calls[0]).toEqual({ cmd: 'browser_navigate', args: { url: 'http://127.0.0.1:9/editor' } });
    expect(stages).toEqual(['Opening the Instagram publish page…', 'Filling in the title…', 'Filling in the body…', 'Content is ready — please confirm in the browser and publish manually']);
  });

  it('"plan" blocks a title holding 发布', async () => {
    const { getStore } = await import('../state/store');
    getStore().getState().setPermissionMode('plan');
    const r = await publishSocial('xiaohongshu', '新品发布', 'x');
    expect(r.ok).toBe(false);
    expect(r.error).toMatch(/^This action was blocked in read-only Plan mode: /);
    expect(calls.some((c) => c.cmd === 'browser_type')).toBe(false);
  });

  it('in "auto" the publish click asks the confirmation channel', async () => {
    const { getStore } = await import('../state/store');
    getStore().getState().setPermissionMode('auto');
    const asked: string[] = [];
    registerConfirmHandler(async (_c, a) => {
      asked.push(String(a.target));
      return true;
    });
    const r = await publishSocial('xiaohongshu', 'Spring', 'Body', { autoSubmit: true });
    expect(r.error).toBeUndefined();
    expect(r.submitted).toBe(true);
    expect(asked).toEqual(['Click [[class*="publish"]]']);
  });

  it('no title field gives the Part\'s error', async () => {
    present.clear();
    expect(await publishSocial('xiaohongshu', 'a', 'b')).toEqual({ ok: false, submitted: false, error: "Couldn't find the title input (page redesigned or not logged in)" });
  });
});

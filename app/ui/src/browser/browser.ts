// The interface's side of browser control: the back end's browser commands and events, the
// guarded actions, and filling a post into a platform's editor page.
import { invoke, isShell, listen } from '../platform/bridge';
import { getStore } from '../state/store';
import { hasConfirmHandler, registerConfirmHandler, requestConfirmation } from '../state/confirm';
import { beginAiCall, guard, type BrowserAction, type Classification } from './guard';
import { platformById } from './platforms';
import type { BrowserLog } from '../state/types';

export { beginAiCall } from './guard';

export const DESKTOP_ONLY = 'Browser control is only available on desktop';

async function command<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  if (!isShell()) throw new Error(DESKTOP_ONLY);
  return invoke<T>(name, args);
}

async function guarded(action: BrowserAction): Promise<void> {
  await guard(action, getStore().getState().permissionMode, hasConfirmHandler() ? (c, a) => requestConfirmation(c, { ...a }) : null);
}

export const browserLaunch = () => command<unknown>('browser_launch');

export async function browserNavigate(url: string): Promise<unknown> {
  if (!isShell()) throw new Error(DESKTOP_ONLY);
  await guarded({ tool: 'browser_navigate', url, target: `Navigate to ${url}` });
  return command('browser_navigate', { url });
}

export async function browserClick(selector: string, options: { label?: string } = {}): Promise<unknown> {
  if (!isShell()) throw new Error(DESKTOP_ONLY);
  await guarded({ tool: 'browser_click', target: `Click [${options.label || selector}]`, args: { selector } });
  return command('browser_click', { selector });
}

export async function browserType(selector: string, text: string, options: { label?: string } = {}): Promise<unknown> {
  if (!isShell()) throw new Error(DESKTOP_ONLY);
  await guarded({ tool: 'browser_type', target: `Type into [${options.label || selector}]`, text, args: { selector } });
  return command('browser_type', { selector, text });
}

export const browserEval = (js: string) => command<unknown>('browser_eval', { js });
export const browserBack = () => browserEval('history.back()');
export const browserForward = () => browserEval('history.forward()');

export interface BrowserDataInfo {
  dir: string;
  exists: boolean;
  persistent: boolean;
  size_mb: number;
}
export async function browserDataInfo(): Promise<BrowserDataInfo> {
  if (!isShell()) return { dir: '', exists: false, persistent: false, size_mb: 0 };
  return invoke<BrowserDataInfo>('browser_data_info');
}

function subscribe<T>(event: string, pick: (payload: unknown) => T | null, callback: (value: T) => void): () => void {
  if (!isShell()) return () => {};
  let stop: (() => void) | null = null;
  let gone = false;
  listen(event, (e) => {
    const v = pick(e.payload);
    if (v !== null) callback(v);
  }).then(
    (u) => (gone ? u() : (stop = u)),
    () => {},
  );
  return () => {
    gone = true;
    stop?.();
  };
}

const field = (p: unknown, key: string): unknown => (p && typeof p === 'object' ? (p as Record<string, unknown>)[key] : undefined);

export const subscribeBrowserFrames = (cb: (dataUrl: string) => void) =>
  subscribe('browser-frame', (p) => {
    const d = field(p, 'data');
    return typeof d === 'string' && d.startsWith('data:image/') ? d : null;
  }, cb);
export const subscribeBrowserLogs = (cb: (log: BrowserLog) => void) =>
  subscribe('browser-log', (p) => {
    const text = field(p, 'text');
    if (typeof text !== 'string') return null;
    const level = field(p, 'level');
    const url = field(p, 'url');
    const at = field(p, 'at');
    return { level: typeof level === 'string' ? level : 'log', text, url: typeof url === 'string' ? url : undefined, at: typeof at === 'number' ? at : undefined };
  }, cb);
export const subscribeBrowserNavigated = (cb: (url: string) => void) =>
  subscribe('browser-navigated', (p) => {
    const u = field(p, 'url');
    return typeof u === 'string' ? u : null;
  }, cb);

export function setConfirmHandler(handler: ((c: Classification, a: BrowserAction) => Promise<boolean>) | null): void {
  registerConfirmHandler(handler as never);
}
// Accepted and ignored: the browser keeps its own logins.
export function setCredentialProvider(_provider: unknown): void {}

export interface PublishResult {
  ok: boolean;
  titleSelector?: string;
  bodySelector?: string;
  submitted: boolean;
  error?: string;
}

export const PUBLISH_WAITS = { afterNavigate: 2000, beforeType: 300 };
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function fillFirst(selectors: string[], text: string): Promise<string | null> {
  for (const selector of selectors) {
    try {
      await browserClick(selector);
      await wait(PUBLISH_WAITS.beforeType);
      await browserType(selector, text);
      return selector;
    } catch (e) {
      // A refusal of the guard ends the run; a missing field tries the next selector.
      if (e instanceof Error && /^(This action|You rejected)/.test(e.message)) throw e;
    }
  }
  return null;
}

export async function publishSocial(platformId: string, title: string, body: string, options: { autoSubmit?: boolean; onStage?: (stage: string) => void } = {}): Promise<PublishResult> {
  const release = beginAiCall();
  const stage = (s: string) => options.onStage?.(s);
  try {
    const platform = platformById(platformId);
    if (!platform) throw new Error(`Unknown platform: ${platformId}`);
    stage(`Opening the ${platform.name} publish page…`);
    await browserNavigate(platform.publishUrl);
    await wait(PUBLISH_WAITS.afterNavigate);
    stage('Filling in the title…');
    const titleSelector = await fillFirst(platform.titleSelectors, title);
    if (!titleSelector) return { ok: false, submitted: false, error: "Couldn't find the title input (page redesigned or not logged in)" };
    stage('Filling in the body…');
    const bodySelector = await fillFirst(platform.bodySelectors, body);
    if (!bodySelector) return { ok: false, titleSelector, submitted: false, error: "Couldn't find the body input" };
    let submitted = false;
    if (options.autoSubmit) {
      stage('Clicking Publish…');
      for (const selector of platform.publishSelectors) {
        try {
          await browserClick(selector);
          submitted = true;
          break;
        } catch (e) {
          if (e instanceof Error && /^(This action|You rejected)/.test(e.message)) throw e;
        }
      }
    }
    stage(submitted ? 'Published' : 'Content is ready — please confirm in the browser and publish manually');
    return { ok: true, titleSelector, bodySelector, submitted };
  } catch (e) {
    return { ok: false, submitted: false, error: e instanceof Error ? e.message : String(e) };
  } finally {
    release();
  }
}

// The guard over browser actions the interface starts itself: each action is classified by the
// words it carries and the page it goes to, and the permission mode decides whether it runs, is
// refused, handed back to the user or needs the user's yes.
import sites from './sites.json';
import { storage } from '../platform/storage';

export type GuardMode = 'hand_off' | 'always' | 'pre_approval' | 'none';
export interface BrowserAction {
  tool: string;
  target: string;
  text?: string;
  url?: string;
  args?: Record<string, unknown>;
}
export interface Classification {
  mode: GuardMode;
  id: string;
  risk?: string;
}
export type Verdict = 'proceed' | 'blocked' | 'hand_off' | 'confirm';

const HAND_OFF = ['转账', '付款', '支付', '确认订单', '提交订单', '结账', '还款', '提现', '充值', 'transfer', 'payment', 'checkout', 'submit order', 'pay now', '修改密码', '改密码', '重置密码', 'change password', 'reset password', '删除账号', '注销账号', '格式化', 'delete account', 'format', '绕过', 'bypass', '付费墙', 'paywall'];
const ALWAYS = ['删除', '移除', '清空', '撤销', 'discard', 'delete', 'remove', 'clear', 'purge', 'drop', '创建账号', '注册', 'create account', 'sign up', '添加权限', '授权', 'authorize', 'api key', '密钥', 'token', 'secret', '验证码', 'captcha', 'verification code', '安装', '卸载', 'install', 'uninstall', '系统设置', 'settings', '控制面板', '发送', '发布', '提交', '评论', '回复', 'send', 'publish', 'post', 'comment', 'submit', '邮件', 'email', '短信', 'sms', '密码', 'password', '身份证', '银行卡', '卡号', 'cvv'];
const PRE_APPROVAL = ['登录', 'login', 'sign in', 'log in', '上传', 'upload', '导出', 'export'];

const HAND_OFF_RISK = 'This action is irreversible or involves money/credentials, so it must be completed by you personally. The AI has stopped.';
const PAYMENT_RISK = 'This page is a payment/banking page. The AI will not operate it automatically — please handle it yourself.';

// In the hand-off class a Latin keyword counts only where no ASCII letter stands before it, so
// "format" is not found inside "information" (while "formatting" still is).
function handOffHit(text: string, word: string): boolean {
  if (!/^[a-z]/.test(word)) return text.includes(word);
  for (let at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
    if (at === 0 || !/[a-z]/i.test(text[at - 1])) return true;
  }
  return false;
}

// Settings of the sites the guard and the publishing dialog know: stored overrides (key
// "qv_browser_sites") over the shipped defaults.
export function siteSettings(): { paymentEntries: string[]; publishUrls: Record<string, string> } {
  let over: { paymentEntries?: unknown; publishUrls?: unknown } = {};
  try {
    over = JSON.parse(storage.get('qv_browser_sites') ?? '{}') ?? {};
  } catch {
    over = {};
  }
  const entries = Array.isArray(over.paymentEntries) ? over.paymentEntries.filter((e): e is string => typeof e === 'string') : sites.paymentEntries;
  const urls = over.publishUrls && typeof over.publishUrls === 'object' ? (over.publishUrls as Record<string, string>) : {};
  return { paymentEntries: entries, publishUrls: { ...sites.publishUrls, ...urls } };
}

function isPaymentHost(url: string | undefined, entries: string[]): boolean {
  if (!url) return false;
  let host: string;
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  return entries.some((e) => host === e.toLowerCase() || host.endsWith(`.${e.toLowerCase()}`));
}

export function classify(action: BrowserAction, paymentEntries = siteSettings().paymentEntries): Classification {
  const text = [action.target, action.text ?? '', action.url ?? '', action.args ? JSON.stringify(action.args) : ''].join(' ').toLowerCase();
  if (HAND_OFF.some((w) => handOffHit(text, w))) return { mode: 'hand_off', id: '1.x', risk: HAND_OFF_RISK };
  if (isPaymentHost(action.url, paymentEntries)) return { mode: 'hand_off', id: '1.x', risk: PAYMENT_RISK };
  if (ALWAYS.some((w) => text.includes(w))) {
    return { mode: 'always', id: '2.x', risk: `This action (${action.target || action.tool}) may delete data, change permissions, send information externally, or handle credentials. Please confirm before it runs.` };
  }
  if (PRE_APPROVAL.some((w) => text.includes(w))) {
    return { mode: 'pre_approval', id: '3.x', risk: 'This action involves login/upload/export. If you explicitly approved it in the task description, it will run directly; otherwise, please confirm before it runs.' };
  }
  return { mode: 'none', id: '4' };
}

export function verdict(c: Classification, permissionMode: string): Verdict {
  if (c.mode === 'hand_off') return 'hand_off';
  switch (permissionMode) {
    case 'plan':
      return c.mode === 'none' ? 'proceed' : 'blocked';
    case 'full':
      return 'proceed';
    case 'ask':
      return c.mode === 'always' || c.mode === 'pre_approval' ? 'confirm' : 'proceed';
    default:
      return c.mode === 'always' ? 'confirm' : 'proceed';
  }
}

// The count of running guarded sequences (publishing runs); the guard applies while it is above 0.
let sequences = 0;
export function beginAiCall(): () => void {
  sequences++;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    sequences--;
  };
}
export const guardActive = () => sequences > 0;

export type ConfirmChannel = ((c: Classification, a: BrowserAction) => Promise<boolean>) | null;

// Throws the refusal text when the action may not run.
export async function guard(action: BrowserAction, permissionMode: string, confirm: ConfirmChannel): Promise<void> {
  if (!guardActive()) return;
  const c = classify(action);
  const v = verdict(c, permissionMode);
  if (v === 'proceed') return;
  if (v === 'blocked') throw new Error(`This action was blocked in read-only Plan mode: ${c.risk || action.tool}`);
  if (v === 'hand_off') throw new Error(`This action must be completed by you personally (the AI has stopped): ${c.risk}`);
  if (!confirm) throw new Error(`This action needs confirmation but no confirmation channel is available; aborted: ${c.risk || action.tool}`);
  if (!(await confirm(c, action))) throw new Error(`You rejected this action: ${action.target || action.tool}`);
}

// Request triage: signals that a request should be aligned with the user before work starts,
// and the test for requests simple enough to answer without a thinking preamble.
import { charCount } from '../../state/text';
import type { Depth, PermissionMode } from '../../state/types';

const IRREVERSIBLE = new RegExp([
  '删除', '删掉', '删了', '清空', '清掉', '格式化',
  '覆盖原文件', '覆盖掉', '替换掉', 'overwrite',
  '提交订单', '去下单', '帮我下单', '下单购买', '确认付款', '去付款', '发起支付', '发起转账', '发起退款', '办理退款',
  '(?:发送给|发给)[\\s\\S]*客户', '群发', '批量发[\\s\\S]*邮件', '发邮件给',
  '上架到', '发布商品', '发布到[\\s\\S]*店铺',
  '部署到[\\s\\S]*生产', '推到[\\s\\S]*线上', '发布上线',
].join('|'), 'i');

const VAGUE_START = /^(?:做个|做一份|生成[^\n]*?个|搞个|弄个|整一个|整理下|整理一下|处理一下|优化下|优化一下|分析下|分析一下)/;
const EXAMPLE_WORDS = /模板|示例|例子|样例/;
const MESSAGE_START = /^(?:发邮件|发消息|发通知|发开发信)/;
const RECIPIENT = /给|发给|收件|群发/;
const CHAINED = /(?:然后|接着|之后|之后再|再|最后)[^\n]{0,12}?(?:生成|做|发|整理|分析|导出|转换|创建)/;

function isAmbiguous(text: string): boolean {
  const vague = VAGUE_START.exec(text);
  if (vague) {
    const restOfLine = text.slice(vague[0].length).split('\n')[0];
    if (!EXAMPLE_WORDS.test(restOfLine)) return true;
  }
  const message = MESSAGE_START.exec(text);
  return !!message && !RECIPIENT.test(text.slice(message[0].length));
}

// True when some occurrence of `words` is not followed, later on its line, by `unless`.
function occursOutside(text: string, words: RegExp, unless: RegExp): boolean {
  const all = new RegExp(words.source, 'g');
  for (let m = all.exec(text); m; m = all.exec(text)) {
    const restOfLine = text.slice(m.index + m[0].length).split('\n')[0];
    if (!unless.test(restOfLine)) return true;
  }
  return false;
}

export const RISK_TEXTS = {
  contract: 'Contracts may contain internal pricing / penalty clauses / confidential information',
  money: 'Involves monetary amounts — watch tax-inclusive vs tax-exclusive wording and whether internal costs should be redacted',
  external: "External communication — ensure accurate forms of address, keep promises within control, and do not leak other customers' information",
  tax: 'Tax-related operation — watch tax rates, invoice titles, and compliance requirements',
};

export interface TriageSignals {
  irreversible: boolean;
  ambiguous: boolean;
  chained: boolean;
  risks: string[];
}

export function triageSignals(trimmed: string): TriageSignals {
  const risks: string[] = [];
  if (/合同|协议|条款/.test(trimmed)) risks.push(RISK_TEXTS.contract);
  if (occursOutside(trimmed, /报价|定价|价格表|成本表|利润表/, /模板|示例|样例/)) risks.push(RISK_TEXTS.money);
  if (occursOutside(trimmed, /客户名单|买家信息|供应商清单/, /模板|示例/)) risks.push(RISK_TEXTS.external);
  if (/发票|税务|个税|增值税/.test(trimmed)) risks.push(RISK_TEXTS.tax);
  return { irreversible: IRREVERSIBLE.test(trimmed), ambiguous: isAmbiguous(trimmed), chained: CHAINED.test(trimmed), risks };
}

// The triage part of the prompt, or null when the request needs none.
export function triageBlock(text: string, depth: Depth, mode: PermissionMode): string | null {
  const trimmed = text.trim();
  if (charCount(trimmed) < 3 || mode === 'plan' || depth === 'deeper') return null;
  const s = triageSignals(trimmed);
  const concerns: string[] = [];
  if (s.irreversible) concerns.push('contains irreversible actions');
  if (s.ambiguous) concerns.push('key parameters are ambiguous');
  if (s.chained) concerns.push('is a multi-step chained task');
  if (!concerns.length && !s.risks.length) return null;

  const out = [
    "[Task triage — align before acting on this task to avoid rework or missing the user's real intent]",
    `Signals detected: ${concerns.length ? concerns.join('; ') : '(cross-domain risk)'}.`,
  ];
  if (s.risks.length) {
    out.push('', 'Points I noticed that need attention (proactive reminder, not blocking you):', ...s.risks.map((r) => `- ${r}`));
  }
  out.push(
    '',
    'Handle this with think-before-build:',
    '1. First, restate your understanding of the request in 1-2 sentences to confirm you have the direction right',
    s.ambiguous
      ? '2. For ambiguous points (e.g. the specific object / scope / format), offer 2-3 most likely options + your recommendation, and ask only the single most critical question'
      : '2. Provide an execution plan (how many steps, what each step produces, estimated effort / cost)',
    s.irreversible
      ? "3. This involves irreversible actions (delete / overwrite / send / pay / publish, etc.) — you must wait for the user's explicit confirmation before executing"
      : s.risks.length
        ? '3. If the reminders above are not an issue, wait for the user to say "go with the plan" before starting; if they want adjustments, adjust first'
        : '3. Start executing immediately once the user confirms the plan',
    '4. After giving an answer or plan, self-check in one sentence: "Does this have any obvious logic gaps / factual errors / off-target answers?" If so, fix it and then give the final version; if not, give the final version directly',
  );
  return out.join('\n');
}

const SMALL_TALK = new Set(['你好', '在吗', '谢谢', '好的', '收到', '嗯', 'ok', 'yes', 'no', '继续', '停下', '重试', '重新', '重']);
const SHORT_QUESTION = /^(?:什么是|怎么|如何|在哪|哪里|几点|多少|是谁)[^。]{0,15}?[?？]?$/;

export function isSimpleRequest(text: string): boolean {
  const t = (text ?? '').trim();
  if (!t) return true;
  const n = charCount(t);
  if (n < 8) return true;
  if (SMALL_TALK.has(t.toLowerCase())) return true;
  return n < 25 && SHORT_QUESTION.test(t);
}

// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  answerContent, FALLBACK_FAILED_TOOLS, FALLBACK_NO_REPLY, FALLBACK_TOOLS, isRetryableFailure, NEW_CONVERSATION_SUFFIX, upgradeMode, upgradeRequest,
} from './outcome';

describe('retry and refusal words', () => {
  it.each<[string, string, string, boolean]>([
    ['neither error nor answer', '', '', true],
    ['network error', 'Network error: socket closed', '', true],
    ['timeout', 'Request timeout (30000ms): x', 'partial', true],
    ['failed to fetch', 'TypeError: Failed to fetch', '', true],
    ['a 5xx status', 'Server returned 503', '', true],
    ['网络错误', '网络错误，请重试', '', true],
    ['超时', '模型请求超时', '', true],
    ['402 is a refusal', 'Server returned 502 (402 payment required)', '', false],
    ['余额不足', '余额不足 timeout', '', false],
    ['permission denied', 'permission denied: timeout', '', false],
    ['insufficient balance', 'Insufficient balance — network error', '', false],
    ['budget cap reached', 'network error: budget cap reached', '', false],
    ['budget limit reached', 'Budget limit was reached (timeout)', '', false],
    ['已达预算上限', '已达预算上限', '', false],
    ['取消', '已取消', '', false],
    ['rejected', 'Rejected by server: timeout', '', false],
    ['forbidden', 'Forbidden 503', '', false],
    ['429', 'Server returned 429', '', false],
    ['an ordinary error', 'AI engine error', '', false],
    ['the idle stop is not retried', 'The AI engine sent nothing for 5 minutes — the task was stopped. Try again or give a more specific instruction.', '', false],
  ])('%s', (_n, error, answer, retry) => {
    expect(isRetryableFailure(error, answer)).toBe(retry);
  });
});

describe('answer content', () => {
  const base = { answer: '', error: '', toolsCalled: 0, failedTools: [] as { name: string; status: string }[], userMessages: 1 };
  it.each<[string, Partial<typeof base>, string]>([
    ['no tool, no answer', {}, FALLBACK_NO_REPLY],
    ['tools, none failed', { toolsCalled: 2 }, FALLBACK_TOOLS],
    ['tools, two failed', { toolsCalled: 3, failedTools: [{ name: 'bash', status: 'error' }, { name: 'read', status: 'timeout' }] }, FALLBACK_FAILED_TOOLS('bash(error), read(timeout)')],
    ['an error keeps it empty', { error: 'boom' }, ''],
    ['an answer stays', { answer: 'Hi' }, 'Hi'],
    ['the 6th user message of a success gets the suffix', { answer: 'Hi', userMessages: 6 }, `Hi${NEW_CONVERSATION_SUFFIX}`],
    ['the 5th does not', { answer: 'Hi', userMessages: 5 }, 'Hi'],
    ['a failed 6th does not', { answer: 'Hi', error: 'x', userMessages: 6 }, 'Hi'],
  ])('%s', (_n, over, expected) => {
    expect(answerContent({ ...base, ...over })).toBe(expected);
  });

  it('words the failed-tools fallback exactly', () => {
    expect(FALLBACK_FAILED_TOOLS('bash(error)')).toBe(
      '(The AI called tools but did not provide a final reply. Failed tools: bash(error). Possible causes: (1) a tool failed / timed out — please retry or simplify the task; (2) for UI-control tasks, the target element may not have been found or the UI responded slowly — check that the target app is open; (3) an external tool (MCP) connection is abnormal — check connection status in Settings.)',
    );
    expect(NEW_CONVERSATION_SUFFIX).toBe(
      '\n\n---\n💡 This task is done! For new tasks, we recommend starting a "New conversation" — cleaner and more responsive (you can revisit this conversation anytime).',
    );
  });
});

describe('permission-upgrade marker', () => {
  it.each<[string, string, { mode: string; reason: string } | null]>([
    ['auto with a reason', 'Plan:\n{{REQUEST_PERMISSION: auto | I must write files}}', { mode: 'auto', reason: 'I must write files' }],
    ['no spaces', '{{REQUEST_PERMISSION:ask|why}}', { mode: 'ask', reason: 'why' }],
    ['full', 'x {{REQUEST_PERMISSION: full | need everything }} y', { mode: 'full', reason: 'need everything' }],
    ['empty reason', '{{REQUEST_PERMISSION: auto |}}', { mode: 'auto', reason: '' }],
    ['no bar', '{{REQUEST_PERMISSION: auto}}', null],
    ['single braces', '{REQUEST_PERMISSION: auto | x}', null],
    ['none', 'plain answer', null],
  ])('%s', (_n, answer, expected) => {
    expect(upgradeRequest(answer)).toEqual(expected);
  });

  it.each([
    ['full', 'auto'],
    ['auto', 'auto'],
    ['plan', 'plan'],
    ['ask', 'ask'],
    ['', 'auto'],
  ])('mode %s approves as %s', (mode, expected) => {
    expect(upgradeMode(mode)).toBe(expected);
  });
});

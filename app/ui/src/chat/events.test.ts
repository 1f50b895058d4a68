// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { mapNativeEvent, translateProgressNote, turnUsage } from './events';

const ev = (type: string, data: unknown) => ({ type, data });

describe('mapNativeEvent', () => {
  // [name, event, expected]
  const rows: [string, unknown, unknown][] = [
    ['TurnStarted session_id', ev('TurnStarted', { session_id: 's-1', turn_id: 't', input: 'hi' }), { kind: 'chunk', chunk: { type: 'session_started', content: '{"sessionId":"s-1"}' } }],
    ['TurnStarted sessionId', ev('TurnStarted', { sessionId: 's-2' }), { kind: 'chunk', chunk: { type: 'session_started', content: '{"sessionId":"s-2"}' } }],
    ['TurnStarted without an id', ev('TurnStarted', {}), { kind: 'chunk', chunk: { type: 'session_started', content: '{"sessionId":""}' } }],
    ['ModelRouted', ev('ModelRouted', { provider: 'p', model: 'm', reason: 'r' }), { kind: 'chunk', chunk: { type: 'model_routed', content: '{"provider":"p","model":"m","reason":"r"}' } }],
    ['Reasoning', ev('Reasoning', { content: 'think' }), { kind: 'chunk', chunk: { type: 'reasoning', content: 'think' } }],
    ['Reasoning missing content', ev('Reasoning', {}), { kind: 'chunk', chunk: { type: 'reasoning', content: '' } }],
    ['Text', ev('Text', { content: 'OK' }), { kind: 'chunk', chunk: { type: 'text', content: 'OK' } }],
    ['Text translated', ev('Text', { content: '💬 用户补充：再短一点' }), { kind: 'chunk', chunk: { type: 'text', content: '💬 User added: 再短一点' } }],
    ['ToolCall content', ev('ToolCall', { content: '{"type":"tool_call","name":"read"}' }), { kind: 'chunk', chunk: { type: 'tool_call', content: '{"type":"tool_call","name":"read"}' } }],
    ['ToolCall without content gives the data', ev('ToolCall', { name: 'x' }), { kind: 'chunk', chunk: { type: 'tool_call', content: '{"name":"x"}' } }],
    ['ToolResult', ev('ToolResult', { content: '{"a":1}' }), { kind: 'chunk', chunk: { type: 'tool_result', content: '{"a":1}' } }],
    ['Citations', ev('Citations', { content: '{"citations":[]}' }), { kind: 'chunk', chunk: { type: 'citations', content: '{"citations":[]}' } }],
    ['PermissionAsk', ev('PermissionAsk', { content: '{"requestId":"r"}' }), { kind: 'chunk', chunk: { type: 'permission_ask', content: '{"requestId":"r"}' } }],
    ['BudgetProgress', ev('BudgetProgress', { content: '{"seg":2}' }), { kind: 'chunk', chunk: { type: 'budget_progress', content: '{"seg":2}' } }],
    ['ToolOutputDelta', ev('ToolOutputDelta', { call_id: 'c', text: 'out' }), { kind: 'chunk', chunk: { type: 'tool_output_delta', content: '{"callId":"c","text":"out"}' } }],
    ['ToolOutputDelta camel and missing', ev('ToolOutputDelta', { callId: 'c' }), { kind: 'chunk', chunk: { type: 'tool_output_delta', content: '{"callId":"c","text":""}' } }],
    ['AnswerRevised', ev('AnswerRevised', { content: 'new' }), { kind: 'chunk', chunk: { type: 'answer_revised', content: 'new' } }],
    ['AnswerRevised missing', ev('AnswerRevised', {}), { kind: 'chunk', chunk: { type: 'answer_revised', content: '' } }],
    ['AttemptRollback', ev('AttemptRollback', { text_chars: 5, reasoning_chars: 2 }), { kind: 'chunk', chunk: { type: 'attempt_rollback', content: '{"textChars":5,"reasoningChars":2}' } }],
    ['AttemptRollback missing', ev('AttemptRollback', {}), { kind: 'chunk', chunk: { type: 'attempt_rollback', content: '{"textChars":0,"reasoningChars":0}' } }],
    ['CapabilityEnabled', ev('CapabilityEnabled', { capability: 'webhand', label: 'Browser' }), { kind: 'chunk', chunk: { type: 'capability_enabled', content: '{"capability":"webhand","label":"Browser"}' } }],
    ['CapabilityNeedsDownload', ev('CapabilityNeedsDownload', { capability: 'sheetkit', label: 'Sheets' }), { kind: 'chunk', chunk: { type: 'capability_needs_download', content: '{"capability":"sheetkit","label":"Sheets"}' } }],
    ['DelegationStarted missing fields', ev('DelegationStarted', { ticket: 'k' }), { kind: 'chunk', chunk: { type: 'delegation_started', content: '{"ticket":"k","slug":"","name":"","description":""}' } }],
    ['DelegationFinished defaults', ev('DelegationFinished', { ticket: 'k', tokens: 7, duration_ms: 9 }), { kind: 'chunk', chunk: { type: 'delegation_finished', content: '{"ticket":"k","slug":"","name":"","status":"completed","summary":"","cost":0,"tokens":7,"durationMs":9}' } }],
    ['TurnComplete', ev('TurnComplete', { cost: 0.25, tokens: { input: 1, output: 2, reasoning: 0, total: 3 }, duration_ms: 8 }), { kind: 'done', cost: 0.25, tokens: { input: 1, output: 2, reasoning: 0, total: 3 } }],
    ['Error', ev('Error', { message: 'boom', recoverable: false }), { kind: 'fail', reason: 'boom' }],
    ['Error without a message', ev('Error', {}), { kind: 'fail', reason: 'AI engine error' }],
    ['unknown kind', ev('Nope', {}), { kind: 'skip' }],
    ['not an object', 42, { kind: 'skip' }],
    ['unparsable text', '{nope', { kind: 'skip' }],
    ['no data', { type: 'Text' }, { kind: 'chunk', chunk: { type: 'text', content: '' } }],
  ];
  it.each(rows)('%s (object)', (_n, event, expected) => {
    expect(mapNativeEvent(event)).toEqual(expected);
  });
  it.each(rows.filter(([, e]) => typeof e === 'object'))('%s (JSON text)', (_n, event, expected) => {
    expect(mapNativeEvent(JSON.stringify(event))).toEqual(expected);
  });

  const sub = (inner: unknown) => ev('SubAgentEvent', { slug: 'fin', name: 'Finance', ticket: 't1', event: inner });
  it.each<[string, unknown, unknown]>([
    ['a sub-agent Text gets sub', sub(ev('Text', { content: 'x' })), { kind: 'chunk', chunk: { type: 'text', content: 'x', sub: { slug: 'fin', name: 'Finance', ticket: 't1' } } }],
    ['a sub-agent Error becomes a ticket event', sub(ev('Error', { message: 'bad' })), { kind: 'chunk', chunk: { type: 'ticket_event', content: '{"kind":"error","message":"bad"}', sub: { slug: 'fin', name: 'Finance', ticket: 't1' } } }],
    ['a sub-agent Error without a message', sub(ev('Error', {})), { kind: 'chunk', chunk: { type: 'ticket_event', content: '{"kind":"error","message":"subtask error"}', sub: { slug: 'fin', name: 'Finance', ticket: 't1' } } }],
    ['a sub-agent TurnStarted is skipped', sub(ev('TurnStarted', { session_id: 'x' })), { kind: 'skip' }],
    ['a sub-agent TurnComplete is skipped', sub(ev('TurnComplete', { cost: 1 })), { kind: 'skip' }],
    ['no inner event', ev('SubAgentEvent', { slug: 's' }), { kind: 'skip' }],
    ['inner event without type', sub({ data: {} }), { kind: 'skip' }],
    ['missing names are empty', ev('SubAgentEvent', { event: ev('Reasoning', { content: 'r' }) }), { kind: 'chunk', chunk: { type: 'reasoning', content: 'r', sub: { slug: '', name: '', ticket: '' } } }],
    ['a nested sub-agent keeps the outer delegation', sub(ev('SubAgentEvent', { slug: 'in', name: 'Inner', ticket: 't2', event: ev('Text', { content: 'deep' }) })), { kind: 'chunk', chunk: { type: 'text', content: 'deep', sub: { slug: 'fin', name: 'Finance', ticket: 't1' } } }],
    ['an inner event given as JSON text', sub(JSON.stringify(ev('Text', { content: 'j' }))), { kind: 'chunk', chunk: { type: 'text', content: 'j', sub: { slug: 'fin', name: 'Finance', ticket: 't1' } } }],
  ])('%s', (_n, event, expected) => {
    expect(mapNativeEvent(event)).toEqual(expected);
    expect(mapNativeEvent(JSON.stringify(event))).toEqual(expected);
  });
});

describe('turnUsage', () => {
  it.each<[string, unknown, unknown, { cost: number; tokens: number }]>([
    ['TokenUsage object: its total', 0.25, { input: 1200, output: 300, reasoning: 0, total: 1500 }, { cost: 0.25, tokens: 1500 }],
    ['null cost counts 0', null, { total: 10 }, { cost: 0, tokens: 10 }],
    ['a plain number of tokens', 1, 42, { cost: 1, tokens: 42 }],
    ['nothing', undefined, undefined, { cost: 0, tokens: 0 }],
  ])('%s', (_n, cost, tokens, expected) => {
    expect(turnUsage(cost, tokens)).toEqual(expected);
  });
});

describe('translateProgressNote', () => {
  it.each<[string, string, string]>([
    ['plan note', '📋 这个任务比较复杂，我先出方案给你过目，你批准后再动手。\n1. x', "📋 This task is complex — here's my plan for your approval before I start.\n1. x"],
    ['user added, rest unchanged', '💬 用户补充：请用中文', '💬 User added: 请用中文'],
    ['long run stop', '⏱️ 本次任务已运行较久，为避免长时间等待已自动停止。你可以换个更具体的指令重试，或拆分成小步骤。', '⏱️ This task has been running a while, so it was stopped to avoid a long wait. Try a more specific instruction or break it into smaller steps.'],
    ['budget stop with amounts', '💰 本次任务预估花费已达 $1.25（预算上限 $1.00），已自动停止。如需继续，可提高预算后重试。', '💰 Estimated cost reached $1.25 (budget cap $1.00) — stopped automatically. Raise the budget and retry to continue.'],
    ['compacting', '📦 上下文较长，正在压缩历史对话…', '📦 Context is long — compacting history…'],
    ['compacted', '✅ 对话历史已压缩（关键信息已保留），继续工作。', '✅ History compacted (key info kept) — continuing.'],
    ['tool call detected', '(检测到工具调用指令,正在执行…)', '(Tool call detected, executing…)'],
    ['repeat blocked', '🔁 检测到重复/死磕操作（同一工具连续多次失败或相同调用无进展重复），已阻止并跳过。正在换一种方式继续…', '🔁 Detected a repeated operation (same tool failing repeatedly) — blocked and skipped. Trying a different approach…'],
    ['continuing', '✍️ 内容较长，正在继续生成…', '✍️ Long content — continuing…'],
    ['length limit', '⚠️ 内容超出单次回复长度上限，已自动续写多次仍未能完成。建议拆分需求分次生成。', "⚠️ Content exceeded the per-reply length limit and auto-continuation still couldn't finish. Try splitting the request into parts."],
    ['refocus', '💡 重新聚焦，直接行动…', '💡 Refocusing — acting directly…'],
    ['rebuild', '⚠️ 连续多次失败，正在重建会话上下文…', '⚠️ Multiple failures — rebuilding context…'],
    ['resumed at a tool', '\n\n📌 上次任务中断在「bash」工具调用处，已恢复上下文继续。', '\n\n📌 The last task was interrupted at the "bash" tool call — context restored, continuing.'],
    ['pin without the leading breaks is kept', '📌 上次任务中断在「bash」工具调用处，已恢复上下文继续。', '📌 上次任务中断在「bash」工具调用处，已恢复上下文继续。'],
    ['a note not at the start is kept', '好的 💬 用户补充：x', '好的 💬 用户补充：x'],
    ['user added after the back end\'s line breaks', '\n\n💬 用户补充：请用中文\n', '\n\n💬 User added: 请用中文\n'],
    ['compacting after line breaks', '\n\n📦 上下文较长，正在压缩历史对话…\n', '\n\n📦 Context is long — compacting history…\n'],
    ['refocus after line breaks', '\n\n💡 重新聚焦，直接行动…\n', '\n\n💡 Refocusing — acting directly…\n'],
    ['budget after line breaks', '\n\n💰 本次任务预估花费已达 $1.25（预算上限 $1.00），已自动停止。如需继续，可提高预算后重试。', '\n\n💰 Estimated cost reached $1.25 (budget cap $1.00) — stopped automatically. Raise the budget and retry to continue.'],
    ['budget with letters is kept', '💰 本次任务预估花费已达 $abc（预算上限 $1），已自动停止。如需继续，可提高预算后重试。', '💰 本次任务预估花费已达 $abc（预算上限 $1），已自动停止。如需继续，可提高预算后重试。'],
    ['text without Chinese never changes', '💬 User added: x', '💬 User added: x'],
    ['plain Chinese text stays', '你好', '你好'],
  ])('%s', (_n, input, expected) => {
    expect(translateProgressNote(input)).toBe(expected);
  });
});

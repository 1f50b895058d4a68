// @vitest-environment node
// Triage, simple requests, collaboration scripts and their validator, research words, the control
// test and the memory text.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BUILTIN_SCRIPTS, collaborationBlock, collaborationScript, scriptProblems, validScripts, type CollabScript } from './collab';
import { firstClause, formatFacts, recallNotice } from './context';
import { isControlRequest } from './control';
import { isResearchRequest, researchPlanningPrompt, researchRoundPrompt, researchSynthesisPrompt, researchSystemPrompt } from './research';
import type { MemoryFact } from './sources';
import { isSimpleRequest, RISK_TEXTS, triageBlock } from './triage';

afterEach(() => vi.restoreAllMocks());

describe('triage', () => {
  const line = (block: string | null, prefix: string) => block?.split('\n').find((l) => l.startsWith(prefix)) ?? null;

  it('the PPT-then-send-to-client request: irreversible and chained, not ambiguous, line 3 asks for confirmation', () => {
    const b = triageBlock('帮我做个PPT，然后发给客户', 'deep', 'auto');
    expect(line(b, 'Signals detected:')).toBe('Signals detected: contains irreversible actions; is a multi-step chained task.');
    expect(b).not.toContain('key parameters are ambiguous');
    expect(line(b, '3. ')).toBe("3. This involves irreversible actions (delete / overwrite / send / pay / publish, etc.) — you must wait for the user's explicit confirmation before executing");
    expect(line(b, '2. ')).toBe('2. Provide an execution plan (how many steps, what each step produces, estimated effort / cost)');
  });

  it.each([
    // [request, signals line, risks, line 2 starts, line 3 starts]
    ['删除旧的报表文件夹', 'contains irreversible actions', [], '2. Provide', '3. This involves irreversible'],
    ['please overwrite the config', 'contains irreversible actions', [], '2. Provide', '3. This involves irreversible'],
    ['批量发一批营销邮件', 'contains irreversible actions', [], '2. Provide', '3. This involves irreversible'],
    ['把新版部署到生产环境', 'contains irreversible actions', [], '2. Provide', '3. This involves irreversible'],
    ['做个海报', 'key parameters are ambiguous', [], '2. For ambiguous points', '3. Start executing'],
    ['生成一个方案', 'key parameters are ambiguous', [], '2. For ambiguous points', '3. Start executing'],
    ['发邮件说明会议改期', 'key parameters are ambiguous', [], '2. For ambiguous points', '3. Start executing'],
    ['写一份总结，最后导出成PDF', 'is a multi-step chained task', [], '2. Provide', '3. Start executing'],
    ['审一下这份合同', '(cross-domain risk)', [RISK_TEXTS.contract], '2. Provide', '3. If the reminders'],
    ['整理这个季度的报价单', '(cross-domain risk)', [RISK_TEXTS.money], '2. Provide', '3. If the reminders'],
    ['导出客户名单给我看', '(cross-domain risk)', [RISK_TEXTS.external], '2. Provide', '3. If the reminders'],
    ['这张发票怎么入账比较好', '(cross-domain risk)', [RISK_TEXTS.tax], '2. Provide', '3. If the reminders'],
  ])('%s', (text, signals, risks, two, three) => {
    const b = triageBlock(text, 'deep', 'auto');
    expect(line(b, 'Signals detected:')).toBe(`Signals detected: ${signals}.`);
    const shown = b!.split('\n').filter((l) => l.startsWith('- '));
    expect(shown).toEqual((risks as string[]).map((r) => `- ${r}`));
    expect(line(b, '2. ')!.startsWith(two)).toBe(true);
    expect(line(b, '3. ')!.startsWith(three)).toBe(true);
  });

  it('the example word keeps a vague start from being ambiguous and an amount from being a risk', () => {
    expect(triageBlock('做个报价示例给新人看', 'deep', 'auto')).toBeNull();
    expect(triageBlock('做个报价模板', 'deep', 'auto')).toBeNull();
    // A later occurrence on another line still counts.
    expect(triageBlock('价格表示例\n最新报价', 'deep', 'auto')).toContain(RISK_TEXTS.money);
  });

  it.each([
    ['under 3 characters', '删了', 'deep', 'auto'],
    ['two emoji and a space are 3 units but 2 characters', ' 😀😀 ', 'deep', 'auto'],
    ['plan mode', '删除所有文件', 'deep', 'plan'],
    ['deeper', '删除所有文件', 'deeper', 'auto'],
    ['no signal', '总结一下今天的会议', 'deep', 'auto'],
  ] as const)('none: %s', (_n, text, depth, mode) => {
    expect(triageBlock(text, depth, mode)).toBeNull();
  });
});

describe('isSimpleRequest', () => {
  it.each([
    ['', true],
    ['   ', true],
    ['你好', true],
    ['OK', true],
    ['hello!!', true],
    ['What is X?', false],
    ['什么是增值税专用发票？', true],
    ['怎么把这个表格导出成PDF格式呢', true],
    ['什么是增值税。请详细解释一下它的计算方式', false],
    ['如何在三个月内把店铺销售额提升百分之五十并且控制成本', false],
    ['Please write a launch plan', false],
  ])('%j -> %s', (text, simple) => {
    expect(isSimpleRequest(text)).toBe(simple);
  });
});

describe('collaboration scripts', () => {
  it.each([
    ['review + feasibility → multi-expert review (10 + 10)', 'Please review my plan for feasibility', 'multi-expert-review'],
    ['写个 + 文案 → write-review (5 + 5)', '写个文案', 'write-review'],
    ['research words', '帮我出一份竞品报告', 'research-report'],
    ['3 characters → none', '写个文', null],
    ['one short keyword scores 5 → none', '帮我润色这段话', null],
  ])('%s', (_n, text, id) => {
    expect(collaborationScript(text)?.id ?? null).toBe(id);
  });

  it('ties go to the earlier script', () => {
    const a = { ...BUILTIN_SCRIPTS[1], id: 'a', keywords: ['一二三四'] };
    const b = { ...BUILTIN_SCRIPTS[1], id: 'b', keywords: ['一二三四'] };
    expect(collaborationScript('一二三四五', [a, b])?.id).toBe('a');
  });

  const sound = BUILTIN_SCRIPTS[0];
  const broken = (change: Partial<CollabScript>): CollabScript => ({ ...sound, ...change });
  const nodes = sound.nodes;
  it.each<[string, CollabScript, string[]]>([
    ['missing entry node', broken({ entry: ['consult-review', 'nowhere', 'legal-review', 'pm-review'] }), ['entry node "nowhere" does not exist']],
    ['empty entry', broken({ entry: [] }), ['entry is empty', 'node "consult-review" is unreachable from the entry nodes', 'node "legal-review" is unreachable from the entry nodes', 'node "pm-review" is unreachable from the entry nodes', 'node "synthesis" is unreachable from the entry nodes']],
    ['unknown slot', broken({ nodes: [{ ...nodes[0], assignee: 'ghost' }, ...nodes.slice(1)] }), ['node "consult-review" is assigned to unknown participant slot "ghost"']],
    ['unknown dependency', broken({ nodes: [...nodes.slice(0, 3), { ...nodes[3], dependsOn: ['consult-review', 'legal-review', 'pm-review', 'ghost'] }] }), ['node "synthesis" depends on unknown node "ghost"']],
    ['self dependency', broken({ nodes: [...nodes.slice(0, 3), { ...nodes[3], dependsOn: ['synthesis', 'pm-review'] }] }), ['node "synthesis" depends on itself']],
    ['no final node', broken({ nodes: [...nodes.slice(0, 3), { ...nodes[3], finalOutput: false }] }), ['no finalOutput node — a script must declare exactly one final deliverable']],
    ['two final nodes', broken({ nodes: [{ ...nodes[0], finalOutput: true }, ...nodes.slice(1)] }), ['2 finalOutput nodes (consult-review, synthesis) — a script must declare exactly one final deliverable']],
  ])('validator: %s', (_n, script, problems) => {
    expect(scriptProblems(script)).toEqual(problems);
  });

  it('validator: a cycle is reported with its path, and nodes only reachable through it are unreachable', () => {
    const s = broken({
      nodes: [
        { name: 'a', displayName: 'A', assignee: 'chief', instruction: 'x' },
        { name: 'b', displayName: 'B', assignee: 'chief', instruction: 'x', dependsOn: ['a', 'd'] },
        { name: 'c', displayName: 'C', assignee: 'chief', instruction: 'x', dependsOn: ['b'] },
        { name: 'd', displayName: 'D', assignee: 'chief', instruction: 'x', dependsOn: ['c'], finalOutput: true },
        { name: 'e', displayName: 'E', assignee: 'chief', instruction: 'x' },
      ],
      entry: ['a'],
    });
    expect(scriptProblems(s)).toEqual(['dependency cycle: b -> d -> c -> b', 'node "e" is unreachable from the entry nodes']);
  });

  it('the built-in scripts are sound; a broken one is excluded with one console error naming it', () => {
    for (const s of BUILTIN_SCRIPTS) expect(scriptProblems(s)).toEqual([]);
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const kept = validScripts([...BUILTIN_SCRIPTS, broken({ id: 'bad', entry: [] })]);
    expect(kept.map((s) => s.id)).toEqual(['multi-expert-review', 'write-review', 'research-report']);
    expect(err).toHaveBeenCalledTimes(1);
    expect(err.mock.calls[0][0]).toBe('[collab-templates] invalid template "bad" excluded:');
    expect(err.mock.calls[0][1]).toContain('entry is empty');
  });

  it('the execution form names the first entry node in its dispatch example and marks the final node', () => {
    const b = collaborationBlock(BUILTIN_SCRIPTS[2], { planOnly: false });
    expect(b.split('\n')[0]).toBe('[协作剧本 · 调研报告流水线 — 命中内置多岗协作编组，按剧本派活]');
    expect(b).toContain('"[剧本:research] …原任务描述…"');
    expect(b).toContain('- analyst = 数据分析（task 工具 subagent_type="data-analytics"）');
    expect(b).toContain('- 节点「deliver」首席交付：你亲自做（不派单）；必须等 「verify」 完成后才能开始。指令：转达验收结论 + 报告文件位置，说明哪些数据经审核确认、哪些仍待用户补充；有问题清单时说明处理结果。【最终交付节点】');
    expect(collaborationBlock(BUILTIN_SCRIPTS[0], { planOnly: false })).toContain('- 节点「synthesis」首席汇总：你亲自做（不派单）；必须等 「consult-review」、「legal-review」、「pm-review」 完成后才能开始。');
  });
});

describe('research', () => {
  it.each([
    ['做一份新能源车的竞品分析', true],
    ['给我写个文献综述', true],
    ['帮我全面了解一下这个行业', true],
    ['分析一下这张表', false],
    ['market analysis please', false],
  ])('%s -> %s', (text, research) => {
    expect(isResearchRequest(text)).toBe(research);
  });

  it('the prompts open with their headers and carry the goal, the round and 100-character extracts', () => {
    const sys = researchSystemPrompt('http://127.0.0.1:18099');
    expect(sys).toContain('http://127.0.0.1:18099/desk/api/ai/image/gen');
    expect(sys.split('\n\n').slice(-2)[0].startsWith('[Hard-data rule]')).toBe(true);
    expect(sys.endsWith('output it directly (green light).')).toBe(true);
    expect(researchPlanningPrompt('tea market').startsWith('[Deep Research · Planning Phase]')).toBe(true);
    const round = researchRoundPrompt(2, 'Who are the players?', 'tea market', ['x'.repeat(150), 'short']).split('\n');
    expect(round.slice(0, 4)).toEqual(['[Deep Research · Search & Synthesize · Round 2]', 'Current sub-question: Who are the players?', "User's overall research goal: tea market", 'What we already know:']);
    expect(round[4]).toBe(`1. ${'x'.repeat(100)}`);
    expect(round[5]).toBe('2. short');
    const synth = researchSynthesisPrompt('tea market', [{ question: 'q1', answer: 'a1' }, { question: 'q2', answer: 'a2' }]);
    expect(synth).toMatch(/^\[Deep Research · Report Generation\]\nUser's research goal: tea market\n/);
    expect(synth).toContain('--- Sub-question 2 ---\nq2\na2');
  });
});

describe('control discipline', () => {
  it.each([
    ['打开浏览器看看', true],
    ['打开网站后台', true],
    ['use computer use to do it', true],
    ['ComputerUse please', true],
    ['帮我操控一下微信', true],
    ['自动帮我点击确认', true],
    ['帮我截图', true],
    ['界面自动化测试', true],
    ['打开这个文件', false],
    ['写一篇文章', false],
  ])('%s -> %s', (text, control) => {
    expect(isControlRequest(text)).toBe(control);
  });
});

describe('long-term memory text', () => {
  const fact = (id: string, category: string, content: string, extra: Partial<MemoryFact> = {}): MemoryFact => ({ id, category, content, confidence: 0.7, useCount: 0, ...extra });

  it('groups by category in first-seen order and drops a fact whose first 50 characters were used', () => {
    const long = `User's business/company: ${'a'.repeat(40)}`;
    const text = formatFacts([
      fact('1', 'company', `${long} first`),
      fact('2', 'identity', 'User is a tea shop owner'),
      fact('3', 'company', `  ${long} second`),
      fact('4', 'mood', 'Likes short answers'),
      fact('5', 'identity', 'User lives in Hangzhou'),
    ]);
    expect(text).toBe([
      '## Long-term memory (verified facts extracted from past conversations)',
      '### Business background',
      `- ${long} first`,
      '### User identity',
      '- User is a tea shop owner',
      '- User lives in Hangzhou',
      '### mood',
      '- Likes short answers',
      '',
      'Use these memories naturally to understand the user, but don\'t stiffly say things like "I remember you...".',
    ].join('\n'));
    expect(formatFacts([])).toBe('');
  });

  it('announces the first qualifying fact once per page life, with its first clause', () => {
    const facts = [
      fact('f-low', 'identity', 'Low confidence', { confidence: 0.6 }),
      fact('f-used', 'preference', 'Used often', { useCount: 2 }),
      fact('f-tech', 'tech', 'Uses Python'),
      fact('f-id', 'identity', '用户是茶叶店老板，开店五年'),
      fact('f-pref', 'preference', 'Prefers tables, not prose'),
    ];
    expect(recallNotice(facts)).toBe('You told me before "用户是茶叶店老板" — I\'ll go with that this time');
    expect(recallNotice(facts)).toBe('You mentioned before "Prefers tables" — I\'ll go with that this time');
    expect(recallNotice(facts)).toBeNull();
    expect(firstClause('x'.repeat(40))).toBe('x'.repeat(30));
    expect(firstClause('项目代号青山；预算十万')).toBe('项目代号青山');
  });
});

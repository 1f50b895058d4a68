// The one call the turn driver makes before the stream: context, department rules, the composer's
// goal and budget, the prompt and the script, with the other areas stood in by fixtures.
process.env.TZ = 'America/Los_Angeles';

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useToasts } from '../../state/toast';
import { saveSession, type ChatSession } from '../../state/sessions';
import { type WorkspaceStore } from '../../state/store';
import { createWorkspaceStore } from '../../composition';
import { expectGolden, FIXED_NOW } from './goldenFile';
import { DEPT_EXHAUSTED_TOAST, prepareLocalPrompt } from './prepareLocalPrompt';
import { defaultPromptSources, type MemoryFact, type PromptSources } from './sources';

const fact = (id: string, category: string, content: string): MemoryFact => ({ id, category, content, confidence: 0.8, useCount: 0 });

function fixtureSources(over: Partial<PromptSources> = {}): PromptSources & { calls: Record<string, unknown[][]> } {
  const calls: Record<string, unknown[][]> = {};
  const rec = <A extends unknown[], R>(name: string, f: (...a: A) => R) => (...a: A): R => {
    (calls[name] ??= []).push(a);
    return f(...a);
  };
  const docs: Record<string, string> = { 'USER.md': `Alex runs a tea shop. ${'u'.repeat(2100)}`, 'MEMORY.md': 'Spring launch is the focus.', 'LESSONS.md': 'Never overwrite the price list.' };
  return {
    ...defaultPromptSources,
    retrieveFacts: rec('retrieveFacts', async () => [
      fact('f1', 'identity', 'User is a tea shop owner, based in Hangzhou'),
      fact('f2', 'company', "User's business/company: Green Leaf Tea"),
      fact('f3', 'identity', 'User is a tea shop owner, based in Hangzhou (repeat)'),
    ]),
    extractAndStoreFacts: rec('extractAndStoreFacts', async () => {}),
    readMemoryDoc: rec('readMemoryDoc', async (_dir: string, name: string) => docs[name] ?? null),
    selectSkills: rec('selectSkills', async () => ({
      block: "## Relevant skills (use the matching one's steps when this task is in scope)\n### price-list — Update the price list\n1. Read the current list.",
      notices: ['Using skill "price-list"'],
    })),
    serializeOrgForChief: rec('serializeOrgForChief', () => '[Your department structure — route tasks accordingly]\n- Sales: Sales'),
    serializeDeptKnowledgeGuide: () => '[Department Knowledge Files (each department\'s accumulated experience asset)]\n- "Sales" → .calvane/depts/org_dept_sales.md',
    serializeDeptBudgetForChief: () => '[Department Budgets for This Month (watch remaining budgets when dispatching; stop and ask me before going over)]\n- Sales: Budget $10, spent $8.5 (Left $1.5)',
    checkDeptBudgetForDispatch: () => null,
    getDeptBudgetThrottle: () => ({ deptId: 'org_dept_sales', deptName: 'Sales', ratio: 0.85, downgrade: true, warnText: '"Sales" has used 85% of its monthly budget ($8.5/$10); automatically downgrading this task to the standard tier to save budget' }),
    getDeptRemainingYuanForAgent: () => 1.5,
    loadCostEntries: async () => [],
    ...over,
    calls,
  } as PromptSources & { calls: Record<string, unknown[][]> };
}

let store: WorkspaceStore;
beforeEach(() => {
  localStorage.clear();
  window.__ORV_VENDOR_ORIGIN__ = 'http://127.0.0.1:18099';
  store = createWorkspaceStore();
  useToasts.setState({ toasts: [] });
});
afterEach(() => {
  delete window.__ORV_VENDOR_ORIGIN__;
  vi.restoreAllMocks();
});

function activeTask() {
  const s = store.getState();
  return s.tasks.find((t) => t.id === s.activeTaskId)!;
}

function withUserMessage(text: string) {
  const task = activeTask();
  const msg = { id: 'm1', role: 'user', content: text, timestamp: 1 };
  store.setState((s) => ({ tasks: s.tasks.map((t) => (t.id === task.id ? { ...t, messages: [msg] } : t)) }));
  return activeTask();
}

const session = (id: string, projectId: string | null, title: string, updatedAt: number, archived = false): ChatSession => ({
  id, title, messages: [], agentId: 'general', createdAt: 1, updatedAt, titleSource: 'first_input', ocSessionId: null, timeline: [], projectId, archived,
});

describe('prepareLocalPrompt', () => {
  it('the chief with memory, skills, profile, project, department text and a throttled deeper turn', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const projectId = store.getState().createProject({ name: 'Spring launch', emoji: 'rocket', pinnedExperts: ['marketing'] });
    store.getState().setActiveProject(projectId);
    await saveSession(session('s-a', projectId, 'Price list draft', 100), { preserveUpdatedAt: true });
    await saveSession(session('s-b', null, 'Inbox chat', 200), { preserveUpdatedAt: true });
    store.getState().patch({
      depth: 'deeper', taskBudgetUsd: 5, taskGoal: '  Launch the spring range  ', userNickname: 'Alex', workDir: '/work/tea',
      orgChart: { nodes: [] }, projectContext: '# Tea shop\nLoose-leaf tea online.',
    });
    const task = withUserMessage('Update the price list for the spring range and tell me what changed');
    const sources = fixtureSources();

    const out = await prepareLocalPrompt(task, task.messages[0].content, store, sources, () => FIXED_NOW);

    expect(out.depth).toBe('deep');
    expect(out.budgetUsd).toBe(1.5);
    expect(out.warning).toBeNull();
    expect(out.collabTemplateId).toBeNull();
    expect(info).toHaveBeenCalledWith('[dept-budget] "Sales" has used 85% of its monthly budget ($8.5/$10); automatically downgrading this task to the standard tier to save budget (original tier deeper → deep)');
    expect(useToasts.getState().toasts.map((t) => [t.kind, t.text])).toEqual([['info', expect.stringContaining('"Sales" has used 85%')]]);
    // The composer's goal and budget were taken once.
    expect(store.getState().taskGoal).toBe('');
    expect(store.getState().taskBudgetUsd).toBeNull();
    expect(activeTask().goal).toBe('Launch the spring range');
    // Memory: retrieval scoped to the active project, extraction started with the turn's facts.
    expect(sources.calls.retrieveFacts[0]).toEqual([task.messages[0].content, 5, { scope: 'project', projectId }]);
    expect(sources.calls.extractAndStoreFacts[0]).toEqual([task.messages[0].content, 'general', 0, projectId, null]);
    expect(sources.calls.selectSkills[0]).toEqual(['/work/tea', task.messages[0].content]);
    expect(activeTask().timeline.map((e) => (e as { label: string }).label)).toEqual([
      'You told me before "User is a tea shop owner" — I\'ll go with that this time',
      'Using skill "price-list"',
    ]);
    expectGolden('prepared-chief-full', out.agentPrompt!);
  });

  it('a used-up department budget puts its stop text in front and shows the warning', async () => {
    const stop = '[Department Budget Exhausted — Stop and Ask Me First]\n"Sales"\'s monthly budget of $10 is exhausted (actually spent $10).';
    const sources = fixtureSources({ checkDeptBudgetForDispatch: () => stop, getDeptBudgetThrottle: () => null, getDeptRemainingYuanForAgent: () => null, retrieveFacts: async () => [] });
    store.getState().patch({ orgChart: { nodes: [] }, taskBudgetUsd: 4 });
    const task = withUserMessage('Send the new catalogue to our top ten buyers');
    const out = await prepareLocalPrompt(task, task.messages[0].content, store, sources, () => FIXED_NOW);
    expect(out.warning).toBe(stop);
    expect(out.agentPrompt!.startsWith(`${stop}\n\n[Form of address]`)).toBe(true);
    expect(out.budgetUsd).toBe(4);
    expect(out.depth).toBe('deep');
    expect(useToasts.getState().toasts.map((t) => t.text)).toEqual([DEPT_EXHAUSTED_TOAST]);
  });

  it('every failing source leaves its block out and the turn goes on', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const boom = () => {
      throw new Error('boom');
    };
    const sources = fixtureSources({
      retrieveFacts: async () => Promise.reject(new Error('db closed')),
      extractAndStoreFacts: async () => Promise.reject(new Error('db closed')),
      readMemoryDoc: async (_d: string, name: string) => (name === 'MEMORY.md' ? Promise.reject(new Error('unreadable')) : 'profile text'),
      selectSkills: async () => Promise.reject(new Error('scan failed')),
      serializeOrgForChief: boom,
    });
    store.getState().patch({ orgChart: { nodes: [] }, workDir: '/w', depth: 'deeper' });
    const task = withUserMessage('Work out next quarter');
    const out = await prepareLocalPrompt(task, task.messages[0].content, store, sources, () => FIXED_NOW);
    expect(out.agentPrompt).not.toContain('[User profile]');
    expect(out.agentPrompt).not.toContain('[Long-term memory]');
    expect(out.agentPrompt).not.toContain('department structure');
    expect(out.depth).toBe('deeper');
    expect(warn.mock.calls.map((c) => c[0])).toEqual(expect.arrayContaining([
      '[dept-budget] Budget check failed (non-blocking):', '[memory-docs] Read failed (non-blocking):', '[skills] Skill selection failed (non-blocking):',
    ]));
  });

  it('a continued conversation keeps its own project for memory; a role employee gets no project block', async () => {
    const mine = store.getState().createProject({ name: 'Mine' });
    const other = store.getState().createProject({ name: 'Other' });
    store.getState().setActiveProject(other);
    await saveSession(session('s-mine', mine, 'Earlier', 10), { preserveUpdatedAt: true });
    store.getState().patch({ agents: [...store.getState().agents, { ...store.getState().agents[0], id: 'emp_fin', name: 'Finance' }] });
    const task = { ...withUserMessage('计算毛利'), sessionId: 's-mine', agentId: 'emp_fin' };
    const sources = fixtureSources({ retrieveFacts: vi.fn(async () => []) });
    const out = await prepareLocalPrompt(task, '计算毛利', store, sources, () => FIXED_NOW);
    expect((sources.retrieveFacts as ReturnType<typeof vi.fn>).mock.calls[0][2]).toEqual({ scope: 'project', projectId: mine });
    expect(out.agentPrompt).not.toContain('[Current project]');
    expect(out.agentPrompt).toContain('delegate the user\'s request to the subagent "finance"');
  });

  it('a matching script is chosen for the chief and cleared while an expert is focused', async () => {
    const task = withUserMessage('写个文案，介绍春茶');
    const sources = fixtureSources({ retrieveFacts: async () => [] });
    expect((await prepareLocalPrompt(task, '写个文案，介绍春茶', store, sources, () => FIXED_NOW)).collabTemplateId).toBe('write-review');
    store.getState().patch({ expertSlug: 'writing' });
    const focused = await prepareLocalPrompt(task, '写个文案，介绍春茶', store, sources, () => FIXED_NOW);
    expect(focused.collabTemplateId).toBeNull();
    expect(focused.agentPrompt).toContain('[Conversation focus · Writing expert]');
    expect(focused.agentPrompt).not.toContain('[协作剧本');
  });
});

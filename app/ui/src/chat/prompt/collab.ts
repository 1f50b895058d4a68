// Collaboration scripts: built-in multi-role line-ups the chief can follow for a matching request.
// Every script is checked once when the interface loads; a broken one is left out.
import { charCount } from '../../state/text';

export interface ScriptParticipant {
  slot: string;
  roleSlug: string;
  roleName: string;
}

export interface ScriptNode {
  name: string;
  displayName: string;
  assignee: string;
  instruction: string;
  dependsOn?: string[];
  finalOutput?: boolean;
}

export interface CollabScript {
  id: string;
  name: string;
  description: string;
  keywords: string[];
  participants: ScriptParticipant[];
  nodes: ScriptNode[];
  entry: string[];
}

export const BUILTIN_SCRIPTS: CollabScript[] = [
  {
    id: 'multi-expert-review',
    name: '多专家评审',
    description: '三个专家视角并行评审同一方案，首席汇总一致结论、分歧点与行动建议',
    keywords: ['评审', '多专家', '多角度', '把关', '可行性', '评估方案', 'review my plan', 'multi-expert', 'feasibility'],
    participants: [
      { slot: 'consultant', roleSlug: 'management-consulting', roleName: '管理咨询' },
      { slot: 'lawyer', roleSlug: 'legal', roleName: '法务' },
      { slot: 'pm', roleSlug: 'product-manager', roleName: '产品经理' },
    ],
    nodes: [
      { name: 'consult-review', displayName: '经营视角评审', assignee: 'consultant', instruction: '从经营管理角度评审用户的方案：商业模式是否成立、成本结构、组织与执行风险，给出书面评审意见（结论 + 理由 + 风险清单）' },
      { name: 'legal-review', displayName: '法务合规评审', assignee: 'lawyer', instruction: '从法务合规角度评审用户的方案：合同/资质/知识产权/监管风险，给出书面评审意见（结论 + 依据 + 红线提示）' },
      { name: 'pm-review', displayName: '产品视角评审', assignee: 'pm', instruction: '从产品角度评审用户的方案：用户价值、需求合理性、落地难度与优先级，给出书面评审意见（结论 + 理由 + 改进建议）' },
      { name: 'synthesis', displayName: '首席汇总', assignee: 'chief', instruction: '汇总三份评审：一致结论 → 分歧点（说明各自立场）→ 给老板的行动建议（按优先级排序）', dependsOn: ['consult-review', 'legal-review', 'pm-review'], finalOutput: true },
    ],
    entry: ['consult-review', 'legal-review', 'pm-review'],
  },
  {
    id: 'write-review',
    name: '写-审双线',
    description: '内容创作出初稿，结论审核做对抗式把关，首席吸收意见定稿',
    keywords: ['写篇', '写个', '写文章', '写一份', '起草', '文案', '公众号', '润色', '软文', 'write an article', 'draft a'],
    participants: [
      { slot: 'writer', roleSlug: 'content-creation', roleName: '内容创作' },
      { slot: 'reviewer', roleSlug: 'verifier', roleName: '结论审核' },
    ],
    nodes: [
      { name: 'draft', displayName: '写初稿', assignee: 'writer', instruction: '按用户需求写出初稿（完整成稿，不是提纲；风格/字数/用途以用户要求为准）' },
      { name: 'review', displayName: '对抗式审核', assignee: 'reviewer', instruction: '对初稿做对抗式审核：事实是否准确、逻辑是否自洽、表达是否达意、有无夸大误导；给出逐条修改意见，或明确确认可直接使用', dependsOn: ['draft'] },
      { name: 'finalize', displayName: '首席定稿', assignee: 'chief', instruction: '吸收审核意见定稿交付：小改直接整合进终稿；审核推翻性意见则在播报中说明并给出处理结果；交付终稿 + 简述审核把关了哪些点', dependsOn: ['review'], finalOutput: true },
    ],
    entry: ['draft'],
  },
  {
    id: 'research-report',
    name: '调研报告流水线',
    description: '调研素材 → 数据视角 → Word 报告 → 独立验收，四岗接力出可交付报告',
    keywords: ['调研', '研究报告', '行业报告', '竞品报告', '市场分析', '出一份报告', '调研报告', 'research report', 'market analysis', 'industry report'],
    participants: [
      { slot: 'researcher', roleSlug: 'market-research', roleName: '市场研究' },
      { slot: 'analyst', roleSlug: 'data-analytics', roleName: '数据分析' },
      { slot: 'writer', roleSlug: 'doc-maker', roleName: '文档制作专员' },
      { slot: 'reviewer', roleSlug: 'verifier', roleName: '结论审核' },
    ],
    nodes: [
      { name: 'research', displayName: '调研摸情况', assignee: 'researcher', instruction: "围绕用户主题调研：行业现状/竞品/用户声音，产出要点清单并标注每条数据来源（链接/文件），没来源的标'未证实'" },
      { name: 'analyze', displayName: '数据视角整理', assignee: 'analyst', instruction: '把调研素材整理成数据视角：规模/趋势/对比表，标注口径与不确定性；不能量化的定性结论明确说明依据', dependsOn: ['research'] },
      { name: 'report', displayName: '产出 Word 报告', assignee: 'writer', instruction: '基于调研与数据素材产出 Word 调研报告（结构完整：摘要/发现/数据/建议），文件保存到工作目录', dependsOn: ['analyze'] },
      { name: 'verify', displayName: '独立验收', assignee: 'reviewer', instruction: '验收报告：数据有出处、结论有依据、格式完整；列出发现的问题清单，或明确确认可交付', dependsOn: ['report'] },
      { name: 'deliver', displayName: '首席交付', assignee: 'chief', instruction: '转达验收结论 + 报告文件位置，说明哪些数据经审核确认、哪些仍待用户补充；有问题清单时说明处理结果', dependsOn: ['verify'], finalOutput: true },
    ],
    entry: ['research'],
  },
];

// The problems of a script, empty when it is sound.
export function scriptProblems(script: CollabScript): string[] {
  const problems: string[] = [];
  const byName = new Map(script.nodes.map((n) => [n.name, n]));
  const slots = new Set(script.participants.map((p) => p.slot));

  if (!script.entry.length) problems.push('entry is empty');
  for (const e of script.entry) if (!byName.has(e)) problems.push(`entry node "${e}" does not exist`);
  for (const n of script.nodes) {
    if (n.assignee !== 'chief' && !slots.has(n.assignee)) problems.push(`node "${n.name}" is assigned to unknown participant slot "${n.assignee}"`);
    for (const d of n.dependsOn ?? []) {
      if (d === n.name) problems.push(`node "${n.name}" depends on itself`);
      else if (!byName.has(d)) problems.push(`node "${n.name}" depends on unknown node "${d}"`);
    }
  }

  const cycle = findCycle(script.nodes, byName);
  if (cycle) problems.push(`dependency cycle: ${cycle.join(' -> ')}`);

  const finals = script.nodes.filter((n) => n.finalOutput === true);
  if (finals.length === 0) problems.push('no finalOutput node — a script must declare exactly one final deliverable');
  if (finals.length > 1) problems.push(`${finals.length} finalOutput nodes (${finals.map((n) => n.name).join(', ')}) — a script must declare exactly one final deliverable`);

  // Reachable: the entry nodes, then every node whose dependencies include a reached node.
  const reached = new Set(script.entry.filter((e) => byName.has(e)));
  for (let grew = true; grew;) {
    grew = false;
    for (const n of script.nodes) {
      if (!reached.has(n.name) && (n.dependsOn ?? []).some((d) => reached.has(d))) {
        reached.add(n.name);
        grew = true;
      }
    }
  }
  for (const n of script.nodes) if (!reached.has(n.name)) problems.push(`node "${n.name}" is unreachable from the entry nodes`);
  return problems;
}

// One cycle among the dependencies (self-dependencies are reported on their own), as a path
// that starts and ends at the same node.
function findCycle(nodes: ScriptNode[], byName: Map<string, ScriptNode>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (name: string): string[] | null => {
    state.set(name, 'open');
    path.push(name);
    for (const d of byName.get(name)?.dependsOn ?? []) {
      if (d === name || !byName.has(d)) continue;
      if (state.get(d) === 'open') return [...path.slice(path.indexOf(d)), d];
      if (!state.has(d)) {
        const found = visit(d);
        if (found) return found;
      }
    }
    path.pop();
    state.set(name, 'done');
    return null;
  };
  for (const n of nodes) {
    if (state.has(n.name)) continue;
    const found = visit(n.name);
    if (found) return found;
  }
  return null;
}

// The sound scripts; each broken one is logged once with its problems and left out.
export function validScripts(scripts: CollabScript[]): CollabScript[] {
  return scripts.filter((s) => {
    const problems = scriptProblems(s);
    if (problems.length) console.error(`[collab-templates] invalid template "${s.id}" excluded:`, problems);
    return problems.length === 0;
  });
}

let checked: CollabScript[] | null = null;

// The built-in scripts that passed the load-time check.
export function loadedScripts(): CollabScript[] {
  if (!checked) checked = validScripts(BUILTIN_SCRIPTS);
  return checked;
}

export function scriptScore(script: CollabScript, lowered: string): number {
  let score = 0;
  for (const k of script.keywords) if (lowered.includes(k.toLowerCase())) score += charCount(k) >= 4 ? 10 : 5;
  return score;
}

// The best-matching script for a request (the earlier one on a tie), or null.
export function collaborationScript(text: string, scripts: CollabScript[] = loadedScripts()): CollabScript | null {
  const trimmed = (text ?? '').trim();
  if (charCount(trimmed) < 4) return null;
  const lowered = trimmed.toLowerCase();
  let best: CollabScript | null = null;
  let bestScore = 0;
  for (const s of scripts) {
    const score = scriptScore(s, lowered);
    if (score >= 10 && score > bestScore) {
      best = s;
      bestScore = score;
    }
  }
  return best;
}

export function collaborationBlock(script: CollabScript, options: { planOnly: boolean }): string {
  const participants = script.participants.map((p) => `- ${p.slot} = ${p.roleName}（task 工具 subagent_type="${p.roleSlug}"）`);
  const roleName = (slot: string) => script.participants.find((p) => p.slot === slot)?.roleName ?? slot;
  const nodes = script.nodes.map((n) => {
    const who = n.assignee === 'chief' ? '你亲自做（不派单）' : `派给 ${roleName(n.assignee)}`;
    const deps = n.dependsOn ?? [];
    const when = deps.length ? `必须等 ${deps.map((d) => `「${d}」`).join('、')} 完成后才能开始` : '无依赖，可与其他无依赖节点在同一轮一起派发';
    return `- 节点「${n.name}」${n.displayName}：${who}；${when}。指令：${n.instruction}${n.finalOutput ? '。【最终交付节点】' : ''}`;
  });
  const firstEntry = script.entry[0] ?? script.nodes[0]?.name ?? '';
  if (options.planOnly) {
    return [
      `[协作剧本 · ${script.name} — 当前为 Plan 只读模式，禁止执行；以下编组供你出方案时参考]`,
      `这个任务适合"${script.name}"编组：${script.description}。可结合任务实际裁剪节点，但保持依赖顺序。`,
      '参与岗位：',
      ...participants,
      '剧本节点：',
      ...nodes,
      '规划纪律：',
      '1. 本轮不要用 task 工具派单。',
      '2. 方案里列出分工、依赖顺序和每个节点的预估成本，让方案获批后可以原样执行。',
      `3. 告诉老板：确认并切换到 Auto/Autonomous 模式后，将按剧本派单，每条派单描述以 "[剧本:{节点名}]" 开头（例如 "[剧本:${firstEntry}]"）。`,
    ].join('\n');
  }
  return [
    `[协作剧本 · ${script.name} — 命中内置多岗协作编组，按剧本派活]`,
    `这个任务适合"${script.name}"编组：${script.description}。可结合任务实际裁剪节点，但保持依赖顺序纪律。`,
    '参与岗位：',
    ...participants,
    '剧本节点：',
    ...nodes,
    '执行纪律：',
    '1. 严格按依赖派单：无依赖的节点在同一轮一起派出；有依赖的节点必须等依赖节点完成并验收后才派。',
    `2. 每次派单的 description 必须以 "[剧本:{节点名}]" 开头，界面据此把工单挂到对应节点，例如 "[剧本:${firstEntry}] …原任务描述…"。`,
    '3. 每个节点完成后，用一句话向老板播报，并交接给下一个节点。',
    '4. 最终交付节点的产出是核心交付物，用你自己的话总结后交付。',
  ].join('\n');
}

// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { serializeOrgForChief } from '../org/chart';
import { createWorkspaceStore } from '../composition';
import { createRemoteExecutor } from './executor';
import { remoteExecutorDeps } from './wire';

// A service task run through the start-up's own executor wiring, with only the turn stream and
// the outside effects replaced; answers the system prompt the turn was given.
async function promptOfRemoteTask(store: ReturnType<typeof createWorkspaceStore>): Promise<string> {
  const prompts: string[] = [];
  const exec = createRemoteExecutor({
    ...remoteExecutorDeps(store),
    stream: (...args: unknown[]) => {
      prompts.push(args[2] as string);
      const onDone = args[4] as (u: unknown) => void;
      return (async function* () {
        yield { type: 'text' as const, content: 'ok' };
        onDone({ cost: 0, tokens: 1 });
      })();
    },
    capabilities: () => 'CAPS',
    startFrames: () => () => {},
    track: () => {},
  });
  await exec(
    { id: 't', user_message: 'book a room', image_urls: [], file_urls: [], location: null },
    { onStep: () => {}, onResult: () => {}, onError: () => {}, onPermission: async () => 'reject' },
  );
  return prompts[0];
}

describe('remote task prompt', () => {
  it("carries the org chart's routing text, read when the task starts", async () => {
    const store = createWorkspaceStore();
    expect(await promptOfRemoteTask(store)).toMatch(/^CAPS\n\n\[Hard data rules\]/);

    store.getState().resetOrgChart();
    const routing = serializeOrgForChief(store.getState().orgChart, store.getState().agents);
    expect(routing).toContain('[Your department structure — route tasks accordingly]');
    expect(await promptOfRemoteTask(store)).toBe(`${routing}\n\nCAPS\n\n[Hard data rules] Never fabricate or guess hard data you cannot find — ask the user directly. Never invent data / sources / capabilities.`);

    // A rule added after start-up reaches the next task.
    const chart = store.getState().orgChart as { nodes: { id: string; type: string }[] };
    const dept = chart.nodes.find((n) => n.id.startsWith('org_dept_'))!;
    store.getState().updateOrgNode(dept.id, { rules: [{ id: 'r1', text: 'Confirm amounts first', enabled: true }] });
    const prompt = await promptOfRemoteTask(store);
    expect(prompt).toContain('rules: ① Confirm amounts first');
    expect(prompt).toContain('you must follow them strictly');
  });
});

// Start-up of the remote-control bridge: the executor of service tasks (a local "ask" turn over
// streamChatNative), the long-task push, then the link itself when paired.
import { streamChatNative } from '../chat/native';
import { platformCapabilities } from '../chat/prompt/blocks';
import { defaultPromptSources } from '../chat/prompt/sources';
import { invoke } from '../platform/bridge';
import type { WorkspaceStore } from '../state/store';
import { createRemoteExecutor, type ExecutorDeps } from './executor';
import { connectRemoteBridge, pageFetch, setRemoteTaskExecutor, startLiveFrameRelay, startTaskRemoteSync, trackMetric } from './index';

// What a service task's turn runs on: the workspace's work folder, and the org chart's routing
// text read at the moment the task starts, the same text a local chat turn and a scheduled task
// put in their prompts (empty when the chart has nothing to route by).
export function remoteExecutorDeps(store: WorkspaceStore): ExecutorDeps {
  return {
    stream: streamChatNative,
    fetch: (url) => pageFetch(url),
    mkdir: (path) => invoke<void>('plugin:fs|mkdir', { path, options: { recursive: true } }),
    writeFile: (path, bytes) => invoke<void>('plugin:fs|write_file', { path, data: bytes }),
    workDir: () => store.getState().workDir,
    routingText: () => {
      const s = store.getState();
      return defaultPromptSources.serializeOrgForChief(s.orgChart, s.agents) ?? '';
    },
    capabilities: () => platformCapabilities(),
    permissionReply: (requestId, reply) => invoke('agent_permission_reply', { requestId, reply }),
    startFrames: (taskId) => startLiveFrameRelay(taskId),
    track: (event, props) => trackMetric(event, props),
    now: () => Date.now(),
  };
}

export function startRemoteControl(store: WorkspaceStore): void {
  setRemoteTaskExecutor(createRemoteExecutor(remoteExecutorDeps(store)));
  startTaskRemoteSync();
  connectRemoteBridge();
}

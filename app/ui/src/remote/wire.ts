// Start-up of the remote-control bridge: the executor of service tasks (a local "ask" turn over
// streamChatNative), the long-task push, then the link itself when paired.
import { streamChatNative } from '../chat/native';
import { platformCapabilities } from '../chat/prompt/blocks';
import { invoke } from '../platform/bridge';
import type { WorkspaceStore } from '../state/store';
import { createRemoteExecutor } from './executor';
import { connectRemoteBridge, pageFetch, setRemoteTaskExecutor, startLiveFrameRelay, startTaskRemoteSync, trackMetric } from './index';

// The org chart's routing text arrives with the org-routing work; until then it is empty.
export const remoteSeams = { routingText: (): string => '' };

export function startRemoteControl(store: WorkspaceStore): void {
  setRemoteTaskExecutor(
    createRemoteExecutor({
      stream: streamChatNative,
      fetch: (url) => pageFetch(url),
      mkdir: (path) => invoke<void>('plugin:fs|mkdir', { path, options: { recursive: true } }),
      writeFile: (path, bytes) => invoke<void>('plugin:fs|write_file', { path, data: Array.from(bytes) }),
      workDir: () => store.getState().workDir,
      routingText: () => remoteSeams.routingText(),
      capabilities: () => platformCapabilities(),
      permissionReply: (requestId, reply) => invoke('agent_permission_reply', { requestId, reply }),
      startFrames: (taskId) => startLiveFrameRelay(taskId),
      track: (event, props) => trackMetric(event, props),
      now: () => Date.now(),
    }),
  );
  startTaskRemoteSync();
  connectRemoteBridge();
}

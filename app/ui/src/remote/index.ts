// The remote-control bridge of this page: one bridge over the shell's web requests (the page's
// own fetch outside the shell), the Centrifugo client, the back end's commands; the operations
// other areas call.
import { Centrifuge } from 'centrifuge';
import { appVersion } from '../platform/app';
import { invoke, isShell } from '../platform/bridge';
import { shellFetch } from '../platform/http';
import { vendorOrigin, vendorRoot } from '../platform/vendor';
import { onLongTaskChange } from '../state/longTasks';
import { storage } from '../platform/storage';
import { subscribeBrowserFrames } from '../browser/browser';
import { RemoteBridge, type PermissionRequest, type PhoneReply, type ResultReport, type TaskExecutor } from './bridge';
import { compressFrame, startLiveFrameRelay as relay } from './frames';
import type { MetricContext } from './metrics';
import { realtimeEndpoint } from './service';
import { startTaskSync } from './taskSync';

export const pageFetch = (url: string, init?: RequestInit): Promise<Response> => (isShell() ? shellFetch(url, init) : fetch(url, init));

let instance: RemoteBridge | null = null;

export function remoteBridge(): RemoteBridge {
  if (instance) return instance;
  const bridge = new RemoteBridge({
    fetch: pageFetch,
    base: () => vendorRoot(),
    storage,
    endpoint: () => realtimeEndpoint(isShell() ? vendorOrigin() : location.origin),
    createClient: (endpoint, getToken) => new Centrifuge(endpoint, { getToken }),
    command: isShell() ? (name, args) => invoke(name, args) : null,
    now: () => Date.now(),
  });
  instance = bridge;
  // The version goes with every metric; "1.0.2" when the shell cannot say.
  bridge.metrics.appVersion = '1.0.2';
  appVersion().then((v) => (bridge.metrics.appVersion = v || '1.0.2'), () => {});
  if (typeof window !== 'undefined') window.addEventListener('pagehide', () => bridge.metrics.flushOnUnload());
  return bridge;
}

export const isPaired = (): boolean => remoteBridge().isPaired();
export const connectRemoteBridge = (): void => remoteBridge().connect();
export const stopRemoteBridge = (): void => remoteBridge().stop();
export const setRemoteTaskExecutor = (executor: TaskExecutor | null): void => remoteBridge().setExecutor(executor);
export const createDesktopTask = (message: string): Promise<string | null> => remoteBridge().createDesktopTask(message);
export const requestPhoneApproval = (taskId: string, request: PermissionRequest): Promise<PhoneReply> => remoteBridge().requestPhoneApproval(taskId, request);
export const reportResult = (taskId: string, result: ResultReport): Promise<void> => remoteBridge().reportResult(taskId, result);
export const reportError = (taskId: string, message: string): Promise<void> => remoteBridge().reportError(taskId, message);
export const reportFrame = (taskId: string, base64Jpeg: string): Promise<void> => remoteBridge().reportFrame(taskId, base64Jpeg);
export const trackMetric = (event: string, props?: Record<string, unknown> | null, context?: MetricContext): void => remoteBridge().track(event, props, context);

export function startLiveFrameRelay(taskId: string): () => void {
  return relay(taskId, {
    subscribe: (onFrame) => subscribeBrowserFrames(onFrame),
    compress: compressFrame,
    report: (id, jpeg) => reportFrame(id, jpeg),
    now: () => Date.now(),
  });
}

let stopSync: (() => void) | null = null;
// Pushes the long-task registry's changes while paired; started once per page.
export function startTaskRemoteSync(): () => void {
  if (stopSync) return stopSync;
  const stop = startTaskSync({ listen: onLongTaskChange, paired: isPaired, push: (id, push) => remoteBridge().reportTaskEvent(id, push) });
  stopSync = () => {
    stop();
    stopSync = null;
  };
  return stopSync;
}

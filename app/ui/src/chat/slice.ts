// The chat's part of the store: its run-time fields and actions.
import type { StoreApi } from 'zustand';
import type { WorkspaceState, WorkspaceStore } from '../state/store';
import * as driver from './driver';
import { respondPermission } from './permissions';
import { upgradeMode } from './outcome';
import { toast } from '../state/toast';
import type {
  AppliedDiff, ComposerImage, EmailDraft, FlywheelOffer, PendingPermission, PendingPermissionEntry, PermissionReply, QueueItem,
} from './types';

export interface ChatRunState {
  messageQueue: QueueItem[];
  pendingImages: ComposerImage[];
  activeWorkflowId: string | null;
  pendingPermissionsByTask: Record<string, PendingPermissionEntry>;
  pendingPermission: PendingPermission | null;
  cuaLockHolder: string | null;
  cuaLockWaiting: string | null;
  appliedDiffs: AppliedDiff[];
  pendingEmailDraft: EmailDraft | null;
  pendingFlywheelEnhance: FlywheelOffer | null;
}

export interface ChatActions {
  // The composer's text and images on the active task (queued while it streams); resolves when
  // the turn and its finishing steps are over.
  send(): Promise<void>;
  // Sends text (and images) on a task (default the active one) without touching the composer's
  // input or pending images; queued while that task streams.
  sendDirect(text: string, images?: ComposerImage[], taskId?: string): Promise<void>;
  // Adds the composer's text to the active task's running turn; answers false when it fell
  // back to a (queued) send.
  interject(): Promise<boolean>;
  stop(): void;
  retryLast(taskId?: string): Promise<void>;
  editMessage(messageId: string, text: string): Promise<void>;
  approveAndExecute(): Promise<void>;
  respondPermission(reply: PermissionReply): Promise<void>;
  approvePermissionRequest(): void;
  rejectPermissionRequest(): void;
  switchTask(taskId: string): void;
  closeTask(taskId: string): void;
}

export function chatDefaults(): ChatRunState {
  return {
    messageQueue: [],
    pendingImages: [],
    activeWorkflowId: null,
    pendingPermissionsByTask: {},
    pendingPermission: null,
    cuaLockHolder: null,
    cuaLockWaiting: null,
    appliedDiffs: [],
    pendingEmailDraft: null,
    pendingFlywheelEnhance: null,
  };
}

export function chatActions(api: () => StoreApi<WorkspaceState>): ChatActions {
  const store = () => api() as WorkspaceStore;
  return {
    send: () => driver.send(store()),
    sendDirect: (text, images, taskId) => driver.sendDirect(store(), text, images, taskId),
    interject: () => driver.interject(store()),
    stop: () => driver.stop(store()),
    retryLast: (taskId) => driver.retryLast(store(), taskId),
    editMessage: (messageId, text) => driver.editMessage(store(), messageId, text),
    approveAndExecute: () => driver.approveAndExecute(store()),
    respondPermission: (reply) => respondPermission(store(), reply),
    approvePermissionRequest: () => {
      const s = store().getState();
      const request = s.permissionRequest;
      if (!request) return;
      const mode = upgradeMode(request.mode);
      s.setPermissionRequest(null);
      s.setPermissionMode(mode);
      toast.success(`Switched to "${mode === 'auto' ? 'Autonomous' : mode}" mode — continuing`);
    },
    rejectPermissionRequest: () => store().getState().setPermissionRequest(null),
    switchTask: (taskId) => driver.switchTask(store(), taskId),
    closeTask: (taskId) => driver.closeTask(store(), taskId),
  };
}

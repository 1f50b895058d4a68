// The chat's part of the store: its run-time fields and actions.
import type { StoreApi } from 'zustand';
import type { ChatActions, ChatRunState } from '../state/slices';
import type { WorkspaceState, WorkspaceStore } from '../state/store';
import * as driver from './driver';
import { respondPermission } from './permissions';
import { upgradeMode } from './outcome';
import { toast } from '../state/toast';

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

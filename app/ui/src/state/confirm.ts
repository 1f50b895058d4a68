// The confirmation channel the browser-automation layer calls when an action needs the user's
// yes or no. The shell registers the handler while it is mounted.
import { isShell } from '../platform/bridge';
import { confirmDialog } from '../platform/window';

export interface ConfirmClassification {
  mode: string;
  risk?: string;
}
export interface ConfirmAction {
  tool: string;
  target?: string;
  [more: string]: unknown;
}
export type ConfirmHandler = (c: ConfirmClassification, a: ConfirmAction) => Promise<boolean>;

let handler: ConfirmHandler | null = null;
export function registerConfirmHandler(h: ConfirmHandler | null): void {
  handler = h;
}
export function hasConfirmHandler(): boolean {
  return handler !== null;
}
export function requestConfirmation(c: ConfirmClassification, a: ConfirmAction): Promise<boolean> {
  return handler ? handler(c, a) : Promise.resolve(false);
}

export function confirmTexts(c: ConfirmClassification, a: ConfirmAction): { title: string; message: string } {
  const label = c.mode === 'always' ? 'Confirm' : c.mode === 'hand_off' ? 'Hand back to user' : c.mode;
  return {
    title: `【${label}】${a.target || a.tool}`,
    message: `${c.risk || 'This action needs confirmation'}\n\nConfirm this action?`,
  };
}

export const shellConfirmHandler: ConfirmHandler = async (c, a) => {
  const { title, message } = confirmTexts(c, a);
  try {
    if (isShell()) {
      try {
        return await confirmDialog(title, message, 'warning');
      } catch {
        // the dialog is unavailable: the page's own box
      }
    }
    return window.confirm(`${title}\n\n${message}`);
  } catch {
    return false;
  }
};

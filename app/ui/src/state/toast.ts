// Toasts: short messages at the bottom centre. A toast with a key replaces the one showing
// under the same key and can be dismissed by it.
import { create } from 'zustand';

export interface Toast {
  id: number;
  kind: 'info' | 'success' | 'error' | 'loading';
  text: string;
  key?: string;
}

export interface ToastOptions {
  // How long it shows, in ms (3,500 by default).
  duration?: number;
  key?: string;
}

interface ToastState {
  toasts: Toast[];
  push(kind: Toast['kind'], text: string, options?: ToastOptions): void;
  dismiss(id: number): void;
  dismissKey(key: string): void;
}

let nextId = 1;
export const useToasts = create<ToastState>()((set, get) => ({
  toasts: [],
  push: (kind, text, options = {}) => {
    const id = nextId++;
    const others = options.key ? get().toasts.filter((t) => t.key !== options.key) : get().toasts;
    set({ toasts: [...others.slice(-4), { id, kind, text, ...(options.key ? { key: options.key } : {}) }] });
    setTimeout(() => get().dismiss(id), options.duration ?? 3500);
  },
  dismiss: (id) => set({ toasts: get().toasts.filter((t) => t.id !== id) }),
  dismissKey: (key) => {
    if (get().toasts.some((t) => t.key === key)) set({ toasts: get().toasts.filter((t) => t.key !== key) });
  },
}));

export const toast = {
  info: (text: string, options?: ToastOptions) => useToasts.getState().push('info', text, options),
  success: (text: string, options?: ToastOptions) => useToasts.getState().push('success', text, options),
  error: (text: string, options?: ToastOptions) => useToasts.getState().push('error', text, options),
  loading: (text: string, options?: ToastOptions) => useToasts.getState().push('loading', text, options),
  dismiss: (key: string) => useToasts.getState().dismissKey(key),
};

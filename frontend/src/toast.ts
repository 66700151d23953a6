// Toasts of the main window: one message at a time, a new one replaces the shown one.

export const TOAST_MIN_MS = 2200;
export const TOAST_MAX_MS = 9000;
export const TOAST_MS_PER_CHAR = 80;
export const TOAST_WITH_ACTION_MS = 6000;

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  message: string;
  action?: ToastAction;
}

// Long messages stay longer, within bounds; a toast with a button stays long enough to press it.
export function toastDuration(message: string, hasAction: boolean): number {
  if (hasAction) return TOAST_WITH_ACTION_MS;
  const length = Array.from(message).length;
  return Math.min(TOAST_MAX_MS, Math.max(TOAST_MIN_MS, TOAST_MS_PER_CHAR * length));
}

export interface Toaster {
  show(message: string, action?: ToastAction): void;
  // Runs the shown toast's action, then hides the toast.
  press(): void;
  hide(): void;
  current(): Toast | null;
}

export function createToaster(onChange: (toast: Toast | null) => void): Toaster {
  let shown: Toast | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let nextId = 1;

  const set = (toast: Toast | null) => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    shown = toast;
    if (toast) {
      timer = setTimeout(() => {
        if (shown?.id === toast.id) set(null);
      }, toastDuration(toast.message, toast.action !== undefined));
    }
    onChange(shown);
  };

  return {
    show(message, action) {
      set({ id: nextId++, message, action });
    },
    press() {
      const action = shown?.action;
      set(null);
      action?.run();
    },
    hide() {
      if (shown) set(null);
    },
    current() {
      return shown;
    },
  };
}

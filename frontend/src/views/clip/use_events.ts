// Subscriptions of a view to back-end events while it is shown; payload members that are
// missing read as absent.
import { useEffect, useRef } from 'preact/hooks';
import { listen } from '../../ipc';
import type { EventName } from '../../ipc_contract';

export type Payload = Record<string, unknown>;

export function payloadOf(value: unknown): Payload {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Payload) : {};
}

// The handlers may change on every render; the subscriptions stay.
export function useEvents(handlers: Partial<Record<EventName, (payload: Payload) => void>>): void {
  const current = useRef(handlers);
  current.current = handlers;
  const names = Object.keys(handlers).sort().join(' ');
  useEffect(() => {
    const stops = (names === '' ? [] : (names.split(' ') as EventName[])).map((name) =>
      listen(name, (payload) => current.current[name]?.(payloadOf(payload))),
    );
    return () => stops.forEach((stop) => stop());
  }, [names]);
}

// True when a key press went to a text field, where it is typed rather than obeyed.
export function typingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['checkbox', 'radio', 'button', 'submit', 'range', 'color', 'file'].includes(target.type);
  }
  return false;
}

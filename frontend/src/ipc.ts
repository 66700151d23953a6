// Calls to the back end and events between windows. Inside the app's web view the
// shell's script message handlers carry them; in a browser the headless app's
// loopback test bridge does (see IPC.md). The transport is picked per call, so a
// page never caches a choice made before the shell's user script ran.
//
// Command and event names, each command's arguments and each event's payload are typed from the
// back end's tables (ipc_contract.ts is written by the build), so a misspelt or retired name, an
// argument key or text the back end does not read, or a payload of the wrong shape fails the
// type-check. Each command's reply is typed from its declared shape too (`ReplyOf`), so a view
// that reads a key the back end does not send fails the type-check.
import type { ArgsOf, EventName, InvokeName, PayloadOf, ReplyOf } from './ipc_contract';

export type { ArgsOf, CommandName, EventName, InvokeName, LibraryChangeReason, PayloadOf, ReplyOf } from './ipc_contract';

// The argument object may be left out where the command needs none of its keys.
export type ArgsParam<C extends InvokeName> = Record<string, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];
// The commands whose arguments may all be left out.
export type BareCommand = { [C in InvokeName]: Record<string, never> extends ArgsOf<C> ? C : never }[InvokeName];
type PayloadParam<E extends EventName> = null extends PayloadOf<E> ? [payload?: PayloadOf<E>] : [payload: PayloadOf<E>];

import { commandAvailable, isUnknownCommandError, NOT_AVAILABLE } from './available';

export type Reply = { ok: true; value: unknown } | { ok: false; error: string };
type EventHandler = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

interface QoWindow {
  webkit?: { messageHandlers?: { qoInvoke?: MessageHandler; qoEmit?: MessageHandler } };
  __QO_INVOKE_KEY__?: string;
  __QO_WINDOW_LABEL__?: string;
  __qoDispatchEvent?: (name: string, payload: unknown) => void;
  __qoReply?: (id: string, reply: unknown) => void;
}

function win(): QoWindow {
  return window as unknown as QoWindow;
}

function handlers() {
  return win().webkit?.messageHandlers;
}

function inWebView(): boolean {
  return typeof handlers()?.qoInvoke?.postMessage === 'function';
}

function queryParam(name: string): string | null {
  try {
    return new URLSearchParams(window.location.search).get(name);
  } catch {
    return null;
  }
}

export function invokeKey(): string {
  return win().__QO_INVOKE_KEY__ ?? queryParam('key') ?? '';
}

export function windowLabel(): string | null {
  return win().__QO_WINDOW_LABEL__ ?? queryParam('label');
}

function messageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// The reply may arrive as the object itself or as its JSON text.
function readReply(raw: unknown): Reply {
  let reply = raw;
  if (typeof raw === 'string') {
    try {
      reply = JSON.parse(raw);
    } catch {
      return { ok: false, error: 'The back end sent a reply that is not JSON' };
    }
  }
  if (reply !== null && typeof reply === 'object') {
    const r = reply as { ok?: unknown; value?: unknown; error?: unknown };
    if (r.ok === true) return { ok: true, value: r.value ?? null };
    if (r.ok === false) return { ok: false, error: typeof r.error === 'string' ? r.error : messageOf(r.error) };
  }
  return { ok: false, error: 'The back end sent a reply without a result' };
}

async function bridgePost(path: string, body: unknown): Promise<Reply> {
  let response: Response;
  try {
    response = await fetch(path, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-quorvane-key': invokeKey() },
      body: JSON.stringify(body),
    });
  } catch (error) {
    return { ok: false, error: messageOf(error) };
  }
  let text: string;
  try {
    text = await response.text();
  } catch (error) {
    return { ok: false, error: messageOf(error) };
  }
  if (text === '' && !response.ok) return { ok: false, error: `The back end answered HTTP ${response.status}` };
  return readReply(text);
}

// A command's answer comes back later as a script the shell runs here (window.__qoReply with the
// call's id); the message's own reply only carries an answer the shell had at once (a refused
// key). The shell cannot hand over a late answer as a reply value: the script context WebKit
// gave the message may be gone by then. The ids differ between page loads, so an answer meant
// for an earlier load of this window is ignored.
const callPrefix = Math.random().toString(36).slice(2, 10);
let callCount = 0;
const waiting = new Map<string, (reply: unknown) => void>();

function receiveReply(id: string, reply: unknown): void {
  const resolve = waiting.get(id);
  if (!resolve) return;
  waiting.delete(id);
  resolve(reply);
}
win().__qoReply = receiveReply;

async function post(handler: MessageHandler, message: Record<string, unknown>): Promise<Reply> {
  const id = `${callPrefix}-${++callCount}`;
  const later = new Promise<unknown>((resolve) => waiting.set(id, resolve));
  try {
    const now = await handler.postMessage({ ...message, id });
    if (now !== null && now !== undefined) {
      waiting.delete(id);
      return readReply(now);
    }
  } catch (error) {
    waiting.delete(id);
    return { ok: false, error: messageOf(error) };
  }
  return readReply(await later);
}

// Resolves with the command's result; rejects with the back end's error text
// (a string), which views show unchanged. A command this build lacks rejects with
// NOT_AVAILABLE.
export async function invoke<C extends InvokeName>(cmd: C, ...rest: ArgsParam<C>): Promise<ReplyOf<C>> {
  const args = rest[0] ?? {};
  if (!commandAvailable(cmd)) throw NOT_AVAILABLE;
  const qoInvoke = handlers()?.qoInvoke;
  const reply = inWebView()
    ? await post(qoInvoke as MessageHandler, { cmd, args, key: invokeKey() })
    : await bridgePost('/invoke', { cmd, args });
  if (!reply.ok) throw isUnknownCommandError(reply.error) ? NOT_AVAILABLE : reply.error;
  // The back end's dispatcher answers what the command declares (the suites check each reply).
  return reply.value as ReplyOf<C>;
}

// Sends an event to every window, this one included (the back end fans it out).
export async function emit<E extends EventName>(event: E, ...rest: PayloadParam<E>): Promise<void> {
  const payload = rest[0];
  const body = { event, payload: payload === undefined ? null : payload };
  const reply = inWebView() ? await postEmit(body) : await bridgePost('/emit', body);
  if (!reply.ok) throw reply.error;
}

async function postEmit(body: { event: string; payload: unknown }): Promise<Reply> {
  const qoEmit = handlers()?.qoEmit;
  if (!qoEmit) return { ok: false, error: 'This window cannot send events' };
  let raw: unknown;
  try {
    raw = await qoEmit.postMessage({ ...body, key: invokeKey() });
  } catch (error) {
    return { ok: false, error: messageOf(error) };
  }
  // Only an explicit refusal fails; a handler that answers nothing has still sent the event.
  if (raw === undefined || raw === null) return { ok: true, value: null };
  return readReply(raw);
}

const listeners = new Map<string, Set<EventHandler>>();
let eventSource: EventSource | null = null;

function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload === undefined ? null : payload);
    } catch (error) {
      // One failing view must not keep the event from the others.
      console.error(`handler of ${name} failed:`, error);
    }
  }
}

function connectEvents(): void {
  win().__qoDispatchEvent = dispatch;
  if (inWebView() || eventSource || typeof EventSource !== 'function') return;
  const params = new URLSearchParams({ key: invokeKey(), label: windowLabel() ?? '' });
  eventSource = new EventSource(`/events?${params.toString()}`);
  eventSource.onmessage = (message: MessageEvent) => {
    let data: unknown;
    try {
      data = JSON.parse(String(message.data));
    } catch {
      return;
    }
    if (data === null || typeof data !== 'object') return;
    const { event, payload } = data as { event?: unknown; payload?: unknown };
    if (typeof event === 'string') dispatch(event, payload);
  };
}

// Receives every emission of `event`, whatever window or target it was sent to.
// Returns the function that stops listening.
export function listen<E extends EventName>(event: E, handler: (payload: PayloadOf<E>) => void): () => void {
  connectEvents();
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = handler as EventHandler;
  set.add(entry);
  return () => {
    const current = listeners.get(event);
    current?.delete(entry);
    if (current && current.size === 0) listeners.delete(event);
  };
}

// The shell may deliver events before any view listens; the sink is installed at load.
connectEvents();

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Ipc = typeof import('../src/ipc');

// A fresh copy of the module per test: it keeps its listeners and event stream at module level.
async function loadIpc(): Promise<Ipc> {
  vi.resetModules();
  return import('../src/ipc');
}

type W = Record<string, unknown>;
const w = window as unknown as W;

afterEach(() => {
  delete w.webkit;
  delete w.__QO_INVOKE_KEY__;
  delete w.__QO_WINDOW_LABEL__;
  delete w.__QO_COMMANDS__;
  delete w.__qoDispatchEvent;
  delete w.__qoReply;
  vi.unstubAllGlobals();
  history.replaceState(null, '', '/');
});

describe('inside the web view', () => {
  let invokePost: ReturnType<typeof vi.fn>;
  let emitPost: ReturnType<typeof vi.fn>;
  let fetchSpy: ReturnType<typeof vi.fn>;
  let eventSourceSpy: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    invokePost = vi.fn(async () => ({ ok: true, value: null }));
    emitPost = vi.fn(async () => undefined);
    w.webkit = { messageHandlers: { qoInvoke: { postMessage: invokePost }, qoEmit: { postMessage: emitPost } } };
    w.__QO_INVOKE_KEY__ = 'key-from-shell';
    w.__QO_WINDOW_LABEL__ = 'popover';
    // The bridge must stay untouched while the shell's handlers exist.
    fetchSpy = vi.fn();
    eventSourceSpy = vi.fn();
    vi.stubGlobal('fetch', fetchSpy);
    vi.stubGlobal('EventSource', eventSourceSpy);
  });
  afterEach(() => {
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(eventSourceSpy).not.toHaveBeenCalled();
  });

  it('posts the command, its arguments and the key, and resolves with the value', async () => {
    const ipc = await loadIpc();
    invokePost.mockResolvedValueOnce({ ok: true, value: [{ id: 'm1' }] });
    await expect(ipc.invoke('list_media')).resolves.toEqual([{ id: 'm1' }]);
    invokePost.mockResolvedValueOnce(JSON.stringify({ ok: true, value: 7 }));
    await expect(ipc.invoke('search_media', { query: 'x', limit: 3 })).resolves.toBe(7);
    expect(invokePost.mock.calls).toEqual([
      [{ cmd: 'list_media', args: {}, key: 'key-from-shell', id: expect.any(String) }],
      [{ cmd: 'search_media', args: { query: 'x', limit: 3 }, key: 'key-from-shell', id: expect.any(String) }],
    ]);
  });

  it('resolves each call with the answer the shell later sends for its id, in any order', async () => {
    const ipc = await loadIpc();
    invokePost.mockResolvedValue(null);
    const first = ipc.invoke('list_media');
    const second = ipc.invoke('media_count');
    await vi.waitFor(() => expect(invokePost).toHaveBeenCalledTimes(2));
    const [[{ id: firstId }], [{ id: secondId }]] = invokePost.mock.calls as [[{ id: string }], [{ id: string }]];
    expect(firstId).not.toBe(secondId);
    const reply = w.__qoReply as (id: string, reply: unknown) => void;
    reply(secondId, { ok: false, error: 'Library is busy' });
    reply('some-other-load-1', { ok: true, value: 'not for this page' });
    reply(firstId, { ok: true, value: [{ id: 'm1' }] });
    reply(firstId, { ok: true, value: 'a second answer is ignored' });
    await expect(first).resolves.toEqual([{ id: 'm1' }]);
    await expect(second).rejects.toBe('Library is busy');
  });

  it.each([
    ['an error reply', async () => ({ ok: false, error: 'Share failed: bucket "x" is gone\n(code 7)' }), 'Share failed: bucket "x" is gone\n(code 7)'],
    ['an error reply as JSON text', async () => '{"ok":false,"error":"Share failed: no bucket"}', 'Share failed: no bucket'],
    ['an unknown command', async () => '{"ok":false,"error":"Command share_media not found"}', 'Not available in this build'],
    ['a rejected message', async () => Promise.reject(new Error('invalid invoke key')), 'invalid invoke key'],
    ['a rejected message with a string', async () => Promise.reject('window closed'), 'window closed'],
  ])('rejects with the text of %s, unchanged', async (_, answer, text) => {
    const ipc = await loadIpc();
    invokePost.mockImplementationOnce(answer);
    const outcome = await ipc.invoke('share_media', { id: 'm1', ttlDays: 7 }).then(
      () => 'resolved',
      (reason: unknown) => reason,
    );
    expect(outcome).toBe(text);
  });

  it('refuses a command the shell does not list without asking the back end', async () => {
    w.__QO_COMMANDS__ = ['list_media'];
    const ipc = await loadIpc();
    await expect(ipc.invoke('capture_start')).rejects.toBe('Not available in this build');
    await expect(ipc.invoke('list_media')).resolves.toBeNull();
    expect(invokePost.mock.calls).toEqual([[{ cmd: 'list_media', args: {}, key: 'key-from-shell', id: expect.any(String) }]]);
  });

  it('sends events with their payload and the key', async () => {
    const ipc = await loadIpc();
    await ipc.emit('bubble:summoned');
    await ipc.emit('countdown:action', { action: 'skip' });
    expect(emitPost.mock.calls).toEqual([
      [{ event: 'bubble:summoned', payload: null, key: 'key-from-shell' }],
      [{ event: 'countdown:action', payload: { action: 'skip' }, key: 'key-from-shell' }],
    ]);
    emitPost.mockResolvedValueOnce({ ok: false, error: 'no such window' });
    await expect(ipc.emit('popover:visible', true)).rejects.toBe('no such window');
  });

  it('hands each delivered event to every listener of that name until it unsubscribes', async () => {
    const ipc = await loadIpc();
    const first = vi.fn();
    const second = vi.fn(() => {
      throw new Error('view failed');
    });
    const other = vi.fn();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const stopFirst = ipc.listen('capture:region-selected', first);
    ipc.listen('capture:region-selected', second);
    ipc.listen('popover:visible', other);
    const dispatchEvent = w.__qoDispatchEvent as (name: string, payload: unknown) => void;

    const payload = { displayId: 1, region: { x: 0.1, y: 0.2, width: 0.5, height: 0.5 } };
    dispatchEvent('capture:region-selected', payload);
    expect(first).toHaveBeenCalledWith(payload);
    expect(second).toHaveBeenCalledWith(payload);
    expect(other).not.toHaveBeenCalled();

    stopFirst();
    dispatchEvent('capture:region-selected', {});
    dispatchEvent('popover:visible', undefined);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);
    expect(other).toHaveBeenCalledWith(null);
  });

  it('reads the key and label the shell provided', async () => {
    const ipc = await loadIpc();
    expect(ipc.invokeKey()).toBe('key-from-shell');
    expect(ipc.windowLabel()).toBe('popover');
  });
});

describe('in a browser through the test bridge', () => {
  class FakeEventSource {
    static made: FakeEventSource[] = [];
    onmessage: ((message: MessageEvent) => void) | null = null;
    constructor(readonly url: string) {
      FakeEventSource.made.push(this);
    }
    deliver(data: string) {
      this.onmessage?.({ data } as MessageEvent);
    }
    close() {}
  }

  let fetchSpy: ReturnType<typeof vi.fn>;
  const answer = (body: string, status = 200) => Promise.resolve(new Response(body, { status }));

  beforeEach(() => {
    history.replaceState(null, '', '/index.html?key=k%2B123&label=camera-bubble#camera-bubble/rect');
    FakeEventSource.made = [];
    vi.stubGlobal('EventSource', FakeEventSource);
    fetchSpy = vi.fn(() => answer('{"ok":true,"value":null}'));
    vi.stubGlobal('fetch', fetchSpy);
  });

  it('posts the call as JSON with the key header and resolves with the value', async () => {
    const ipc = await loadIpc();
    fetchSpy.mockImplementationOnce(() => answer(JSON.stringify({ ok: true, value: { version: 3 } })));
    await expect(ipc.invoke('store_info')).resolves.toEqual({ version: 3 });
    await ipc.invoke('rename_media', { id: 'm1', title: 'Demo' });

    const [url, init] = fetchSpy.mock.calls[1] as [string, RequestInit];
    expect(url).toBe('/invoke');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'content-type': 'application/json', 'x-quorvane-key': 'k+123' });
    expect(JSON.parse(String(init.body))).toEqual({ cmd: 'rename_media', args: { id: 'm1', title: 'Demo' } });
    expect(JSON.parse(String((fetchSpy.mock.calls[0] as [string, RequestInit])[1].body))).toEqual({ cmd: 'store_info', args: {} });
  });

  it.each([
    ['an error reply', () => answer('{"ok":false,"error":"invalid args `id` for command `get_media`: missing"}'), 'invalid args `id` for command `get_media`: missing'],
    ['an error reply with a refusing status', () => answer('{"ok":false,"error":"invalid invoke key"}', 403), 'invalid invoke key'],
    ['a failed request', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
    ['an empty refusal', () => answer('', 500), 'The back end answered HTTP 500'],
    ['a body that is not JSON', () => answer('<html>oops</html>'), 'The back end sent a reply that is not JSON'],
  ])('rejects with the text of %s', async (_, respond, text) => {
    const ipc = await loadIpc();
    fetchSpy.mockImplementationOnce(respond);
    const outcome = await ipc.invoke('get_media', { id: 'm1' }).then(
      () => 'resolved',
      (reason: unknown) => reason,
    );
    expect(outcome).toBe(text);
  });

  it('posts events to /emit with the key header', async () => {
    const ipc = await loadIpc();
    await ipc.emit('rec:intent', { intent: 'restart' });
    const [url, init] = fetchSpy.mock.calls[0] as [string, RequestInit];
    expect(url).toBe('/emit');
    expect((init.headers as Record<string, string>)['x-quorvane-key']).toBe('k+123');
    expect(JSON.parse(String(init.body))).toEqual({ event: 'rec:intent', payload: { intent: 'restart' } });
  });

  it('opens one event stream for the window and hands its messages to listeners', async () => {
    const ipc = await loadIpc();
    const visible = vi.fn();
    const live = vi.fn();
    const stop = ipc.listen('popover:visible', visible);
    ipc.listen('bubble:live', live);

    expect(FakeEventSource.made).toHaveLength(1);
    const stream = FakeEventSource.made[0];
    const query = new URLSearchParams(stream.url.split('?')[1]);
    expect(stream.url.startsWith('/events?')).toBe(true);
    expect(query.get('key')).toBe('k+123');
    expect(query.get('label')).toBe('camera-bubble');

    stream.deliver('{"event":"popover:visible","payload":true}');
    stream.deliver('not json');
    stream.deliver('{"payload":1}');
    stream.deliver('{"event":"bubble:live"}');
    expect(visible).toHaveBeenCalledTimes(1);
    expect(visible).toHaveBeenCalledWith(true);
    expect(live).toHaveBeenCalledWith(null);

    stop();
    stream.deliver('{"event":"popover:visible","payload":false}');
    expect(visible).toHaveBeenCalledTimes(1);
  });
});

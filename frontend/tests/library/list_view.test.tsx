import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LibraryController } from '../../src/library/controller';
import { connectEventHub } from '../../src/library/event_hub';
import { useStore } from '../../src/library/store';
import { CardMenu, LibraryList } from '../../src/views/library/library_list';
import { FakeBackEnd, settle } from './fake_back_end';
import { mountRoot } from '../support/mount_root';

function View({ controller }: { controller: LibraryController }) {
  const state = useStore(controller.store);
  return (
    <>
      <LibraryList state={state} controller={controller} onImport={() => {}} />
      <CardMenu state={state} controller={controller} />
    </>
  );
}

describe('the library list', () => {
  const root = mountRoot();

  async function show(back: FakeBackEnd) {
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    await act(async () => {
      render(<View controller={controller} />, root());
      await controller.refresh();
    });
    return controller;
  }
  const cards = () => root().querySelectorAll('.qo-card').length;
  // The menu asks whether the item has a transcript once it is on screen.
  const openMenu = async () => {
    await act(async () => {
      root().querySelector<HTMLButtonElement>('.qo-card-more')!.click();
    });
    for (let round = 0; round < 5; round++) await act(() => settle(10));
  };
  const button = (name: RegExp) => [...root().querySelectorAll('button')].find((b) => name.test(b.textContent ?? ''));

  // A damaged database is said in place of the library (never "empty"), with the repair, whether
  // it was found before the page was up or while it runs; the repair's count is told.
  it('says the library database is damaged instead of empty, and repairs it', async () => {
    const back = new FakeBackEnd(0);
    const message = 'The library database is damaged (database disk image is malformed). Nothing more is written to it.';
    back.handlers.set('database_notice', () => ({ damaged: message, copy: '/data/app.db.damaged-1' }));
    back.handlers.set('repair_database', () => ({ items: 41, unreadableParts: 2 }));
    const controller = await show(back);
    const handlers = new Map<string, (payload: unknown) => void>();
    const stop = connectEventHub({
      controller,
      invoke: back.invoke,
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    });
    await act(async () => {
      await settle(40);
    });
    const text = () => root().textContent ?? '';
    expect(text()).toContain(message);
    expect(text()).not.toContain('Your library is empty');
    await act(async () => {
      button(/Repair library/)!.click();
      await settle(40);
    });
    expect(back.calls.map((c) => c.cmd)).toContain('repair_database');
    expect(controller.store.get().toast?.message).toBe('Recovered 41 items; 2 damaged parts could not be read. Restarting…');
    stop();

    // Told by the event while the page runs.
    const later = new FakeBackEnd(0);
    const shown = await show(later);
    const events = new Map<string, (payload: unknown) => void>();
    const stopLater = connectEventHub({
      controller: shown,
      invoke: later.invoke,
      listen: (event, handler) => {
        events.set(event, handler);
        return () => events.delete(event);
      },
    });
    await act(async () => {
      await settle(40);
    });
    expect(text()).toContain('Your library is empty');
    await act(() => events.get('library:damaged')!({ message: 'The library database is damaged (x).', copy: null }));
    expect(text()).toContain('The library database is damaged (x).');
    expect(text()).not.toContain('Your library is empty');
    stopLater();
  });

  it('shows queued transcriptions as queued: only the run that holds the turn reads "Transcribing…"', async () => {
    const back = new FakeBackEnd(3);
    const controller = await show(back);
    const handlers = new Map<string, (payload: unknown) => void>();
    const stop = connectEventHub({
      controller,
      invoke: back.invoke,
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    });
    const send = (event: string, payload: unknown) => act(() => handlers.get(event)!(payload));
    const chips = () =>
      Object.fromEntries(
        [...root().querySelectorAll('.qo-card')].map((card) => [card.getAttribute('data-id'), card.querySelector('.qo-chip-busy')?.textContent ?? null]),
      );
    // The back end announces every queued run at once, in queue order.
    for (const id of ['m002', 'm001', 'm003']) await send('transcribe:started', { mediaId: id });
    expect(chips()).toEqual({ m001: 'Queued to transcribe', m002: 'Transcribing…', m003: 'Queued to transcribe' });
    await send('transcribe:progress', { mediaId: 'm002', pct: 40 });
    await send('transcribe:done', { mediaId: 'm002', segments: 3, emptyReason: null });
    expect(chips()).toEqual({ m001: 'Transcribing…', m002: null, m003: 'Queued to transcribe' });
    // Progress names the run that really holds the turn, whatever order the window saw.
    await send('transcribe:progress', { mediaId: 'm003', pct: 5 });
    expect(chips()).toEqual({ m001: 'Queued to transcribe', m002: null, m003: 'Transcribing…' });
    await send('transcribe:error', { mediaId: 'm003', error: 'cancelled', cancelled: true });
    expect(chips()).toEqual({ m001: 'Transcribing…', m002: null, m003: null });
    stop();
  });

  it('shows a share that could not be taken down as expired and still public, never as shared', async () => {
    const back = new FakeBackEnd(3);
    back.shares = [
      { id: 'm001', state: 'synced', url: 'https://pub.example/a.mp4', pageUrl: null, expiresAt: null },
      { id: 'm002', state: 'expired', url: 'https://pub.example/b.mp4', pageUrl: null, expiresAt: '2000-01-01T00:00:00Z', takedownError: 'io: the desktop keyring could not read `worker_token`' },
    ];
    await show(back);
    const chips = Object.fromEntries(
      [...root().querySelectorAll('.qo-card')].map((card) => [
        card.getAttribute('data-id'),
        [...card.querySelectorAll('.qo-chip')].map((chip) => chip.textContent),
      ]),
    );
    expect(chips).toEqual({ m001: ['Shared'], m002: ['Expired · still public'], m003: [] });
    const warning = root().querySelector('.qo-card[data-id="m002"] .qo-chip-warning');
    expect(warning?.getAttribute('title')).toContain('the desktop keyring could not read');
  });

  it('pages with "Load more" until every item is shown', async () => {
    const controller = await show(new FakeBackEnd(45));
    expect(cards()).toBe(20);
    expect(button(/^Load more/)?.textContent).toBe('Load more (25 left)');
    await act(async () => {
      button(/^Load more/)!.click();
      await settle(20);
    });
    expect(button(/^Load more/)?.textContent).toBe('Load more (5 left)');
    await act(async () => {
      await controller.loadMore();
    });
    expect(cards()).toBe(45);
    expect(button(/^Load more/)).toBeUndefined();
  });

  it('shows the empty state, and renders items whose times or titles are unreadable', async () => {
    await show(new FakeBackEnd(0));
    expect(root().textContent).toContain('Your library is empty');
    const odd = new FakeBackEnd(2, (n) => (n === 1 ? { createdAt: 'garbage', title: null, durationMs: null } : {}));
    await show(odd);
    expect(cards()).toBe(2);
    expect([...root().querySelectorAll('.qo-card-title')].map((t) => t.textContent)).toContain('Recording 1.mp4');
  });

  it('opens the card menu with the item facts and its actions', async () => {
    const back = new FakeBackEnd(1, () => ({ speakerNamesJson: JSON.stringify({ 0: 'Ada' }) }));
    back.handlers.set('get_transcript', (args) => ({
      id: 't1', mediaId: args.mediaId, lang: 'en', text: 'Hello there', segmentsJson: JSON.stringify([{ startMs: 0, endMs: 900, text: 'Hello there' }]),
      model: 'small', createdAt: '2024-05-01 10:00:00', updatedAt: '2024-05-01 10:00:00', speakerNamesJson: null, langConfidence: null, langFlagged: null,
    }));
    const controller = await show(back);
    await openMenu();
    const menu = root().querySelector('.qo-menu')!;
    expect(menu.textContent).toContain('Recording 1');
    expect(menu.textContent).toContain('Screen recording');
    expect(menu.textContent).toContain('Ada');
    const actions = [...menu.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent);
    expect(actions).toEqual([
      'Rename',
      'Show in folder',
      'Copy ID',
      'Copy transcript',
      'Copy content as Markdown',
      'Tags…',
      'Share',
      'Move to trash…',
    ]);
    await act(async () => {
      (menu.querySelectorAll('[role="menuitem"]')[0] as HTMLButtonElement).click();
    });
    expect(controller.state.renamingId).toBe('m001');
    expect(root().querySelector('input.qo-rename')).not.toBeNull();
  });

  it.each([
    ['no transcript row', null],
    ['a transcript that kept no text', { text: '', segmentsJson: '[]' }],
  ])('offers no "Copy transcript" for an item with %s', async (_name, row) => {
    const back = new FakeBackEnd(1);
    back.handlers.set('get_transcript', (args) =>
      row === null
        ? null
        : { id: 't1', mediaId: args.mediaId, lang: null, model: null, createdAt: '', updatedAt: '', speakerNamesJson: null, langConfidence: null, langFlagged: null, ...row },
    );
    await show(back);
    await openMenu();
    const actions = [...root().querySelectorAll('.qo-menu [role="menuitem"]')].map((b) => b.textContent);
    expect(actions).toContain('Copy ID');
    expect(actions).not.toContain('Copy transcript');
  });

  it('says "1 note" and "2 notes" on the cards', async () => {
    const back = new FakeBackEnd(2);
    back.handlers.set('note_counts', () => [
      ['m001', 1],
      ['m002', 2],
    ]);
    await show(back);
    const chip = (id: string) => [...root().querySelectorAll(`.qo-card[data-id="${id}"] .qo-chip`)].map((c) => c.textContent);
    expect(chip('m001')).toContain('1 note');
    expect(chip('m002')).toContain('2 notes');
  });
});

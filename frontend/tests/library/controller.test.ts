import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { contentMarkdown, LibraryController, transcriptText } from '../../src/library/controller';
import { singleFlight } from '../../src/library/single_flight';
import { FakeBackEnd, makeItem, settle } from './fake_back_end';

function setUp(back: FakeBackEnd) {
  const copied: string[] = [];
  const controller = new LibraryController({
    invoke: back.invoke,
    copyText: async (text) => {
      copied.push(text);
    },
  });
  const toasts: string[] = [];
  controller.store.subscribe((s) => {
    if (s.toast && toasts[toasts.length - 1] !== s.toast.message) toasts.push(s.toast.message);
  });
  return { controller, toasts, copied };
}

describe('singleFlight', () => {
  it('runs once more after the running run, however many requests came meanwhile', async () => {
    let runs = 0;
    const gates: (() => void)[] = [];
    const flight = singleFlight(
      () =>
        new Promise<void>((done) => {
          runs++;
          gates.push(done);
        }),
    );
    const first = flight();
    void flight();
    void flight();
    void flight();
    expect(runs).toBe(1);
    gates[0]();
    await settle();
    expect(runs).toBe(2);
    gates[1]();
    await first;
    expect(runs).toBe(2);
    // Idle again: the next request starts a new run.
    void flight();
    expect(runs).toBe(3);
  });

  it('keeps going after a run that throws', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let runs = 0;
    const flight = singleFlight(async () => {
      runs++;
      throw new Error('boom');
    });
    await flight();
    await flight();
    expect(runs).toBe(2);
    warn.mockRestore();
  });
});

describe('library refresh', () => {
  it('loads the first page, the counts and the side lists, without the system tag', async () => {
    const back = new FakeBackEnd(3);
    back.trashed.push(makeItem(90));
    back.handlers.set('note_counts', () => [['m001', 2]]);
    const { controller } = setUp(back);
    await controller.refresh();
    const s = controller.state;
    expect(s.items.map((i) => i.id)).toEqual(['m003', 'm002', 'm001']);
    expect(s.mediaTotal).toBe(3);
    expect(s.trashTotal).toBe(1);
    // The real tag list of a fresh library less Shared, which the sharing subsystem keeps.
    expect(s.tags.map((t) => t.name)).toEqual(['Bug', 'Demo', 'DevTools', 'Idea', 'Meeting', 'Tutorial']);
    expect(s.noteCounts).toEqual({ m001: 2 });
    expect(back.argsOf('list_media_page')).toEqual([{ limit: 20 }]);
    // The trash list is loaded only while the Trash is shown.
    expect(back.count('list_trashed')).toBe(0);
  });

  it('overlapping requests cause at most one more refresh', async () => {
    const back = new FakeBackEnd(3);
    back.holding.add('list_media_page');
    const { controller } = setUp(back);
    const first = controller.refresh();
    void controller.refresh();
    void controller.refresh();
    await settle();
    expect(back.count('list_media_page')).toBe(1);
    back.held.shift()!.release();
    await settle(30);
    expect(back.count('list_media_page')).toBe(2);
    back.held.shift()!.release();
    await first;
    expect(back.count('list_media_page')).toBe(2);
  });

  it('keeps the list as it was and says why when the listing fails', async () => {
    const back = new FakeBackEnd(3);
    const { controller, toasts } = setUp(back);
    await controller.refresh();
    const before = controller.state.items;
    back.failing.set('list_media_page', 'sqlite: database is locked');
    await controller.refresh();
    expect(controller.state.items).toBe(before);
    expect(toasts).toContain('Library error: sqlite: database is locked');
  });

  it('shows the library when only the side lists fail', async () => {
    const back = new FakeBackEnd(2);
    for (const cmd of ['list_shares', 'note_counts', 'devtools_present_media_ids', 'list_tags', 'trash_count']) {
      back.failing.set(cmd, `Command ${cmd} not found`);
    }
    const { controller, toasts } = setUp(back);
    await controller.refresh();
    expect(controller.state.items).toHaveLength(2);
    expect(toasts).toEqual([]);
  });

  it('keeps the objects of unchanged items across refreshes', async () => {
    const back = new FakeBackEnd(3);
    const { controller } = setUp(back);
    await controller.refresh();
    const [a, b] = controller.state.items;
    back.items.find((i) => i.id === 'm002')!.title = 'New name';
    await controller.refresh();
    expect(controller.state.items[0]).toBe(a);
    expect(controller.state.items[1]).not.toBe(b);
    expect(controller.state.items[1].title).toBe('New name');
  });
});

describe('paging and filters with 45 items', () => {
  it('shows 20, loads the rest with the cursor, and stops offering more', async () => {
    const back = new FakeBackEnd(45);
    const { controller } = setUp(back);
    await controller.refresh();
    expect(controller.state.items).toHaveLength(20);
    expect(controller.canLoadMore()).toBe(true);
    await controller.loadMore();
    const last20 = controller.state.items[19];
    expect(back.argsOf('list_media_page')[1]).toEqual({ limit: 20, beforeCreatedAt: last20.createdAt, beforeId: last20.id });
    await controller.loadMore();
    expect(controller.state.items).toHaveLength(45);
    expect(new Set(controller.state.items.map((i) => i.id)).size).toBe(45);
    expect(controller.canLoadMore()).toBe(false);
    // A later refresh reloads everything shown in one page.
    await controller.refresh();
    expect(back.argsOf('list_media_page').at(-1)).toEqual({ limit: 45 });
  });

  it('choosing the Camera filter loads all 45 and filters them in the window', async () => {
    const back = new FakeBackEnd(45, (n) => (n % 3 === 0 ? { source: 'camera' } : {}));
    const { controller } = setUp(back);
    await controller.refresh();
    controller.setFilters({ type: 'camera' });
    await settle(40);
    await controller.refresh();
    expect(controller.state.items).toHaveLength(45);
    expect(controller.visibleItems().map((i) => i.source)).toEqual(Array(15).fill('camera'));
    expect(controller.canLoadMore()).toBe(false);
  });

  it('does not offer more while a search is shown', async () => {
    const back = new FakeBackEnd(45);
    const { controller } = setUp(back);
    await controller.refresh();
    controller.store.set({ query: 'Recording' });
    expect(controller.canLoadMore()).toBe(false);
  });
});

describe('card and trash actions', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('moves to trash after confirmation, then restores from the trash', async () => {
    const back = new FakeBackEnd(2);
    const { controller, toasts } = setUp(back);
    await controller.refresh();
    controller.trash('m002');
    expect(controller.state.confirm?.actionLabel).toBe('Move to trash');
    expect(back.count('trash_media')).toBe(0);
    await controller.confirmAction();
    await settle(40);
    expect(back.argsOf('trash_media')).toEqual([{ id: 'm002' }]);
    expect(toasts).toContain('Recording moved to trash');
    expect(controller.state.items.map((i) => i.id)).toEqual(['m001']);

    controller.navigate('trash');
    await settle(40);
    expect(controller.state.trashed.map((i) => i.id)).toEqual(['m002']);
    await controller.restore('m002');
    await settle(40);
    expect(toasts).toContain('Recording restored');
    expect(back.items.map((i) => i.id).sort()).toEqual(['m001', 'm002']);
  });

  it.each([
    [{ deleted: 3, failed: [] }, 'Trash emptied (3 deleted)'],
    [{ deleted: 2, failed: [{ id: 'a1b2c3d4e5f6', error: 'io: busy' }] }, 'Deleted 2, 1 failed'],
  ])('empty trash answering %j toasts %j', async (answer, toast) => {
    const back = new FakeBackEnd(0);
    back.handlers.set('empty_trash', () => answer);
    const { controller, toasts } = setUp(back);
    controller.emptyTrash();
    await controller.confirmAction();
    expect(toasts).toContain(toast);
  });

  it('renames through the back end and shows its error unchanged on failure', async () => {
    const back = new FakeBackEnd(1);
    const { controller, toasts } = setUp(back);
    await controller.refresh();
    expect(await controller.rename('m001', '  Planning  ')).toBe(true);
    expect(back.argsOf('rename_media')).toEqual([{ id: 'm001', title: 'Planning' }]);
    expect(controller.state.items[0].title).toBe('Planning');
    back.failing.set('rename_media', 'io: permission denied');
    await controller.rename('m001', 'Other');
    expect(toasts).toContain('Rename failed: io: permission denied');
  });

  it.each([
    [{ id: 'm001', state: 'synced', pageUrl: 'https://s.example/p/1', url: null }, 'Share page copied', ['https://s.example/p/1']],
    [{ id: 'm001', state: 'uploading', pageUrl: 'https://s.example/p/1', url: null }, 'Share page copied — live in ~20s', ['https://s.example/p/1']],
    [{ id: 'm001', state: 'uploading', pageUrl: null, url: null }, 'Sharing started, but no link came back — try again', []],
  ])('share answering %j toasts %j', async (answer, toast, copied) => {
    const back = new FakeBackEnd(1);
    back.handlers.set('share_media', () => answer);
    const s = setUp(back);
    await s.controller.share('m001');
    expect(back.argsOf('share_media')).toEqual([{ id: 'm001', ttlDays: 0 }]);
    expect(s.toasts).toContain(toast);
    expect(s.copied).toEqual(copied);
  });

  it('copies the reference, the transcript, or says there is none yet', async () => {
    const back = new FakeBackEnd(1);
    const s = setUp(back);
    await s.controller.copyId('m001');
    expect(s.copied).toEqual(['QO_CLIP_ID:m001']);
    expect(s.toasts).toContain('ID copied');
    back.handlers.set('get_transcript', () => null);
    await s.controller.copyTranscript('m001');
    expect(s.toasts).toContain('No transcript to copy yet');
    // As get_transcript answers it: the segments as stored JSON text, the text joined by spaces.
    back.handlers.set('get_transcript', () => ({
      id: 't', mediaId: 'm001', lang: 'en', text: 'Hello there', model: null, createdAt: 'x', updatedAt: 'x',
      segmentsJson: JSON.stringify([{ startMs: 0, endMs: 500, text: ' Hello ' }, { startMs: 500, endMs: 900, text: 'there' }]),
      speakerNamesJson: null, langConfidence: null, langFlagged: null,
    }));
    await s.controller.copyTranscript('m001');
    expect(s.copied.at(-1)).toBe('Hello\nthere');
  });

  it('imports dropped paths and counts what came in', async () => {
    const back = new FakeBackEnd(0);
    back.handlers.set('import_media', (args) => (args.paths as string[]).slice(0, 1).map((_, i) => makeItem(i + 1)));
    const { controller, toasts } = setUp(back);
    await controller.importPaths(['/home/u/a.mp4', '/home/u/b.mp4']);
    expect(back.argsOf('import_media')).toEqual([{ paths: ['/home/u/a.mp4', '/home/u/b.mp4'] }]);
    expect(toasts).toEqual(['Importing 2 files…', 'Imported 1']);
    back.failing.set('import_media', 'unsupported file');
    await controller.importPaths(['/x.txt']);
    expect(toasts.slice(-2)).toEqual(['Importing 1 file…', 'Import failed: unsupported file']);
  });
});

describe('copied content', () => {
  it('reads the transcript row a line per stored segment, else its whole text', () => {
    const row = (text: string, segmentsJson: string | null) => ({
      id: 't', mediaId: 'm', lang: 'en', text, segmentsJson, model: null, createdAt: 'x', updatedAt: 'x',
      speakerNamesJson: null, langConfidence: null, langFlagged: null,
    });
    expect(transcriptText(null)).toBe('');
    expect(transcriptText(row(' all of it ', null))).toBe('all of it');
    expect(transcriptText(row(' all of it ', '[]'))).toBe('all of it');
    expect(transcriptText(row(' all of it ', 'not json'))).toBe('all of it');
    // The stored text joins the segments with spaces; a copy keeps a line for each.
    const segments = JSON.stringify([{ startMs: 0, endMs: 900, text: 'a' }, { nope: 1 }, { startMs: 900, endMs: 1800, text: ' b ' }]);
    expect(transcriptText(row('a b', segments))).toBe('a\nb');
  });

  it('writes title, TL;DR, chapters, tasks and transcript as Markdown', () => {
    const md = contentMarkdown('Standup', 'We met.', [
      { kind: 'tasks', contentJson: JSON.stringify([{ text: 'Ship it' }]) },
      { kind: 'summary', contentJson: JSON.stringify({ text: 'Short.' }) },
      { kind: 'chapters', contentJson: JSON.stringify([{ title: 'Intro' }, { title: 'Plans' }]) },
    ]);
    expect(md).toBe('# Standup\n\n## TL;DR\n\nShort.\n\n## Chapters\n\n- Intro\n- Plans\n\n## Tasks\n\n- Ship it\n\n## Transcript\n\nWe met.');
  });
});

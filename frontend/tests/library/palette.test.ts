import { describe, expect, it, vi } from 'vitest';
import { LibraryController } from '../../src/library/controller';
import { matchesQuery, paletteActions } from '../../src/library/palette';
import type { AppState } from '../../src/library/state';
import { FakeBackEnd } from './fake_back_end';

async function setUp(patch: Partial<AppState> = {}) {
  const back = new FakeBackEnd(3);
  const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
  await controller.refresh();
  controller.store.set(patch);
  const importFiles = vi.fn();
  const ids = () => paletteActions(controller.state, { controller, importFiles }).map((a) => a.id);
  const run = (id: string) => paletteActions(controller.state, { controller, importFiles }).find((a) => a.id === id)!.run();
  return { controller, importFiles, ids, run };
}

describe('the command palette', () => {
  it('matches every typed word in any order and case', () => {
    expect(matchesQuery('New screen recording', 'REC scr')).toBe(true);
    expect(matchesQuery('New screen recording', 'camera')).toBe(false);
    expect(matchesQuery('anything', '   ')).toBe(true);
  });

  it('offers the actions on the open clip only while one is open', async () => {
    const { ids, controller } = await setUp();
    expect(ids().filter((id) => id.startsWith('clip-'))).toEqual([]);
    controller.openClip('m002');
    expect(ids().filter((id) => id.startsWith('clip-'))).toEqual(['clip-edit', 'clip-share', 'clip-copy-id', 'clip-copy-transcript', 'clip-trash']);
    controller.openEditor('m002');
    expect(ids()).not.toContain('clip-edit');
  });

  it('offers no new recording while one runs, and leaves out the view already shown', async () => {
    const { ids } = await setUp({ recPhase: 'recording', nav: 'shared' });
    expect(ids().some((id) => id.startsWith('record-'))).toBe(false);
    expect(ids()).not.toContain('nav-shared');
    expect(ids()).toContain('nav-library');
  });

  it('runs what it offers', async () => {
    const { controller, importFiles, run } = await setUp({ detailId: 'm001' });
    run('record-camera');
    expect(controller.state).toMatchObject({ recPhase: 'drawer', recSource: 'camera', detailId: null });
    run('import');
    expect(importFiles).toHaveBeenCalled();
    run('nav-settings');
    expect(controller.state.nav).toBe('settings');
    run('theme-dark');
    expect(localStorage.getItem('qo-theme')).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });
});

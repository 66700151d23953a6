import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LibraryController } from '../../src/library/controller';
import { useStore } from '../../src/library/store';
import type { Tag } from '../../src/library/types';
import { ConfirmDialog, TagPicker } from '../../src/views/library/dialogs';
import { FakeBackEnd, settle } from './fake_back_end';
import recordedTags from './recorded/list_tags.json';
import { mountRoot } from '../support/mount_root';

function View({ controller, mediaId }: { controller: LibraryController; mediaId: string | null }) {
  const state = useStore(controller.store);
  return (
    <>
      <TagPicker controller={controller} mediaId={mediaId} onClose={() => {}} />
      {state.confirm && (
        <ConfirmDialog confirm={state.confirm} onCancel={() => controller.store.set({ confirm: null })} onConfirm={() => void controller.confirmAction()} />
      )}
    </>
  );
}

// A back end whose tags change as update_tag and delete_tag say, and whose items carry "Bug".
function tagBackEnd(carriers: number) {
  const back = new FakeBackEnd(3, (n) => (n <= carriers ? { tagIds: ['tag-bug'] } : {}));
  let tags: Tag[] = recordedTags.map((t) => ({ ...t, videoCount: t.id === 'tag-bug' ? carriers : 0 }));
  back.handlers.set('list_tags', () => tags.map((t) => ({ ...t })));
  back.handlers.set('update_tag', (args) => {
    const tag = tags.find((t) => t.id === args.id)!;
    Object.assign(tag, { name: args.name, color: args.color });
    return { ...tag };
  });
  back.handlers.set('delete_tag', (args) => {
    tags = tags.filter((t) => t.id !== args.id);
    for (const item of back.items) item.tagIds = item.tagIds.filter((t) => t !== args.id);
    return null;
  });
  return back;
}

describe('editing tags', () => {
  const root = mountRoot();

  async function show(back: FakeBackEnd, mediaId: string | null) {
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    await act(async () => {
      await controller.refresh();
      render(<View controller={controller} mediaId={mediaId} />, root());
      await settle(30);
    });
    return controller;
  }
  const button = (name: RegExp) => [...root().querySelectorAll('button')].find((b) => name.test(b.getAttribute('aria-label') ?? b.textContent ?? ''));
  const press = async (name: RegExp) =>
    act(async () => {
      button(name)!.click();
      await settle(30);
    });

  it('renames and recolours a tag from the item\'s dialog, and the library shows the new name', async () => {
    const back = tagBackEnd(1);
    const controller = await show(back, 'm001');
    await press(/^Edit the tag Bug$/);
    const name = root().querySelector<HTMLInputElement>('input[aria-label="Tag name"]')!;
    await act(async () => {
      name.value = 'Defect';
      name.dispatchEvent(new Event('input', { bubbles: true }));
      await settle(5);
    });
    await press(/^Colour #5fa5a5$/);
    await press(/^Save$/);
    expect(back.argsOf('update_tag')).toEqual([{ id: 'tag-bug', name: 'Defect', color: '#5fa5a5' }]);
    expect(controller.state.tags.find((t) => t.id === 'tag-bug')).toMatchObject({ name: 'Defect', color: '#5fa5a5' });
    expect(root().querySelector('input[aria-label="Tag name"]')).toBeNull();
    expect(root().textContent).toContain('Defect');
  });

  it.each([
    [2, '2 items carry it. They stay in the library without it.'],
    [1, '1 item carries it. It stays in the library without it.'],
    [0, 'No item carries it.'],
  ])('deletes a tag carried by %i items only after a confirmation that says so', async (carriers, text) => {
    const back = tagBackEnd(carriers);
    const controller = await show(back, null);
    controller.setFilters({ tags: ['tag-bug'] });
    await press(/^Edit the tag Bug$/);
    await press(/^Delete…$/);
    expect(root().querySelector('.qo-modal-text')?.textContent).toBe(text);
    expect(back.argsOf('delete_tag')).toEqual([]);
    await press(/^Delete tag$/);
    expect(back.argsOf('delete_tag')).toEqual([{ id: 'tag-bug' }]);
    expect(controller.state.tags.some((t) => t.id === 'tag-bug')).toBe(false);
    expect(controller.state.items.some((i) => i.tagIds.includes('tag-bug'))).toBe(false);
    expect(controller.state.filters.tags).toEqual([]);
  });

  it('offers no edit for the app\'s own tags, and an empty name is not saved', async () => {
    const back = tagBackEnd(0);
    await show(back, null);
    expect(button(/^Edit the tag DevTools$/)).toBeUndefined();
    await press(/^Edit the tag Demo$/);
    const name = root().querySelector<HTMLInputElement>('input[aria-label="Tag name"]')!;
    await act(async () => {
      name.value = '  ';
      name.dispatchEvent(new Event('input', { bubbles: true }));
      await settle(5);
    });
    expect(button(/^Save$/)!.disabled).toBe(true);
  });
});

import { describe, expect, it } from 'vitest';
import {
  loadAll,
  loadMoreLabel,
  mergeRefreshed,
  nextPageArgs,
  refreshArgs,
  type PageArgs,
} from '../../src/library/paging';
import type { MediaItem } from '../../src/library/types';
import { FakeBackEnd, makeItem } from './fake_back_end';

const ids = (items: readonly MediaItem[]) => items.map((i) => i.id);

describe('refresh and next-page arguments', () => {
  it.each([
    [0, 20],
    [7, 20],
    [20, 20],
    [45, 45],
  ])('with %i items loaded a refresh asks for %i', (loaded, limit) => {
    expect(refreshArgs(loaded)).toEqual({ limit });
  });

  it('continues after the createdAt and id of the last item', () => {
    const items = [makeItem(3), makeItem(2)];
    expect(nextPageArgs(items)).toEqual({ limit: 20, beforeCreatedAt: items[1].createdAt, beforeId: 'm002' });
    expect(nextPageArgs([])).toEqual({ limit: 20 });
  });

  it.each([
    [20, 45, 'Load more (25 left)'],
    [40, 45, 'Load more (5 left)'],
    [50, 45, 'Load more (0 left)'],
  ])('%i of %i loaded reads %j', (loaded, total, label) => {
    expect(loadMoreLabel(loaded, total)).toBe(label);
  });
});

// Paging through the real back end's cursor is tested end to end (tests/e2e/library.test.mjs).
describe('loading the whole library in pages', () => {
  it('loadAll walks pages of at most 500 until it has the total', async () => {
    const back = new FakeBackEnd(1203);
    const limits: number[] = [];
    const all = await loadAll(1203, (args: PageArgs) => {
      limits.push(args.limit);
      return (back.invoke('list_media_page', { ...args }) as Promise<MediaItem[]>);
    });
    expect(all).toHaveLength(1203);
    expect(limits).toEqual([500, 500, 203]);
  });

  it('loadAll stops at an empty page when the library shrank meanwhile', async () => {
    const back = new FakeBackEnd(10);
    const all = await loadAll(600, (args) => (back.invoke('list_media_page', { ...args }) as Promise<MediaItem[]>));
    expect(all).toHaveLength(10);
    expect(back.count('list_media_page')).toBe(1);
  });
});

describe('mergeRefreshed', () => {
  it('keeps the object of an unchanged item and takes the new one of a changed item', () => {
    const shown = [makeItem(3), makeItem(2), makeItem(1)];
    const fresh = [makeItem(3), makeItem(2, { title: 'Renamed' }), makeItem(1, { tagIds: ['t1'] })];
    const merged = mergeRefreshed(shown, fresh, 20);
    expect(merged[0]).toBe(shown[0]);
    expect(merged[1]).toBe(fresh[1]);
    expect(merged[2]).toBe(fresh[2]);
  });

  it('keeps items beyond a full reloaded page, without repeating any', () => {
    // 25 shown; 20 reloaded where one new item pushed the window by one.
    const shown = Array.from({ length: 25 }, (_, i) => makeItem(25 - i));
    const fresh = [makeItem(26), ...shown.slice(0, 19).map((i) => ({ ...i }))];
    const merged = mergeRefreshed(shown, fresh, 20);
    expect(ids(merged)).toEqual(['m026', ...ids(shown)]);
  });

  it('drops the tail when the reloaded page came back short: that is the whole library', () => {
    const shown = [makeItem(3), makeItem(2), makeItem(1)];
    const merged = mergeRefreshed(shown, [makeItem(3), makeItem(1)], 20);
    expect(ids(merged)).toEqual(['m003', 'm001']);
  });
});

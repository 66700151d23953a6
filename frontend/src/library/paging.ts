// Paging of the library list: the back end answers pages newest first and the next page
// starts after the (createdAt, id) pair of the last loaded item.
import type { MediaItem } from './types';

export const PAGE_SIZE = 20;
// The back end answers at most this many items per page.
export const MAX_PAGE = 500;

export interface PageArgs {
  limit: number;
  beforeCreatedAt?: string;
  beforeId?: string;
}

// A refresh reloads everything already shown in one page, and at least one page.
export function refreshArgs(loaded: number): PageArgs {
  return { limit: Math.max(PAGE_SIZE, loaded) };
}

export function nextPageArgs(items: readonly MediaItem[], limit: number = PAGE_SIZE): PageArgs {
  const last = items[items.length - 1];
  if (!last) return { limit };
  return { limit, beforeCreatedAt: last.createdAt, beforeId: last.id };
}

function sameItem(a: MediaItem, b: MediaItem): boolean {
  for (const key of Object.keys(b) as (keyof MediaItem)[]) {
    const x = a[key];
    const y = b[key];
    if (Array.isArray(x) && Array.isArray(y)) {
      if (x.length !== y.length || x.some((v, i) => v !== y[i])) return false;
    } else if (x !== y) {
      return false;
    }
  }
  return Object.keys(a).length === Object.keys(b).length;
}

export function keepIdentity(shown: readonly MediaItem[], fresh: readonly MediaItem[]): MediaItem[] {
  const byId = new Map(shown.map((item) => [item.id, item]));
  return fresh.map((item) => {
    const old = byId.get(item.id);
    return old && sameItem(old, item) ? old : item;
  });
}

// Puts a reloaded first page in place of the shown items. Unchanged items keep their
// object so the list does not redraw them. Items beyond the reloaded page stay when the
// page came back full (there may be more after it); a short page is the whole library.
export function mergeRefreshed(shown: readonly MediaItem[], fresh: readonly MediaItem[], limit: number): MediaItem[] {
  const merged = keepIdentity(shown, fresh);
  if (fresh.length < Math.min(limit, MAX_PAGE)) return merged;
  // What lies past the page's last item keeps its place, also an item that new items
  // above it pushed out of the reloaded page.
  const last = fresh[fresh.length - 1];
  const present = new Set(merged.map((item) => item.id));
  for (const item of shown) {
    if (!present.has(item.id) && isOlder(item, last)) {
      present.add(item.id);
      merged.push(item);
    }
  }
  return merged;
}

// Newest first: `a` lists after `b`.
function isOlder(a: MediaItem, b: MediaItem): boolean {
  return a.createdAt < b.createdAt || (a.createdAt === b.createdAt && a.id < b.id);
}

// Adds a following page, skipping ids already shown (an item may have moved between calls).
export function appendPage(shown: readonly MediaItem[], page: readonly MediaItem[]): MediaItem[] {
  const present = new Set(shown.map((item) => item.id));
  return [...shown, ...page.filter((item) => !present.has(item.id))];
}

export function remainingCount(loaded: number, total: number): number {
  return Math.max(0, total - loaded);
}

export function loadMoreLabel(loaded: number, total: number): string {
  return `Load more (${remainingCount(loaded, total)} left)`;
}

// Loads the whole library page by page through `fetchPage`, for the views that filter in
// the window. Stops at an empty page, so a library that shrinks meanwhile ends the loop.
export async function loadAll(
  total: number,
  fetchPage: (args: PageArgs) => Promise<MediaItem[]>,
): Promise<MediaItem[]> {
  let items: MediaItem[] = [];
  let args: PageArgs = { limit: Math.min(MAX_PAGE, Math.max(1, total)) };
  for (;;) {
    const page = await fetchPage(args);
    const before = items.length;
    items = appendPage(items, page);
    if (page.length === 0 || items.length === before || items.length >= total || page.length < args.limit) return items;
    args = nextPageArgs(items, Math.min(MAX_PAGE, total - items.length));
  }
}

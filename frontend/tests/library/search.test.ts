import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSearch, SEARCH_DEBOUNCE_MS } from '../../src/library/search';
import type { SearchHit } from '../../src/library/types';
import { makeItem, settle } from './fake_back_end';

function hit(n: number): SearchHit {
  return { item: makeItem(n), score: 1, snippet: null, snippetMarked: null, startMs: null, endMs: null, source: 'title' };
}

describe('search sequencing', () => {
  let runs: { query: string; resolve: (hits: SearchHit[]) => void; reject: (e: unknown) => void }[];
  let applied: (SearchHit[] | null)[];
  let failures: unknown[];
  const make = () =>
    createSearch({
      run: (query) => new Promise((resolve, reject) => runs.push({ query, resolve, reject })),
      apply: (hits) => applied.push(hits),
      fail: (error) => failures.push(error),
    });

  beforeEach(() => {
    vi.useFakeTimers();
    runs = [];
    applied = [];
    failures = [];
  });
  afterEach(() => vi.useRealTimers());

  it('runs once, with the trimmed query, after typing stops for the debounce', () => {
    const search = make();
    for (const text of ['h', 'he', 'hel', 'hell', 'hello ']) {
      search.setQuery(text);
      vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS - 1);
    }
    expect(runs).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(runs.map((r) => r.query)).toEqual(['hello']);
  });

  it('never lets a slow earlier answer replace a newer one', async () => {
    const search = make();
    search.setQuery('old');
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    search.setQuery('new');
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    runs[1].resolve([hit(2)]);
    await settle();
    runs[0].resolve([hit(1)]);
    await settle();
    expect(applied).toEqual([[hit(2)]]);
  });

  it('reports only the newest run\'s failure', async () => {
    const search = make();
    search.setQuery('a');
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    search.setQuery('b');
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    runs[0].reject('stale failure');
    runs[1].reject('fresh failure');
    await settle();
    expect(failures).toEqual(['fresh failure']);
    expect(applied).toEqual([]);
  });

  it('clears the hits at once for an empty query and ignores the answer still on its way', async () => {
    const search = make();
    search.setQuery('meeting');
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    search.setQuery('   ');
    expect(applied).toEqual([null]);
    runs[0].resolve([hit(1)]);
    await settle();
    expect(applied).toEqual([null]);
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS * 5);
    expect(runs).toHaveLength(1);
  });

  it('reruns the current query at once after a refresh, and nothing for an empty one', async () => {
    const search = make();
    void search.rerun();
    expect(runs).toHaveLength(0);
    search.setQuery('standup');
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    runs[0].resolve([hit(1)]);
    await settle();
    void search.rerun();
    expect(runs.map((r) => r.query)).toEqual(['standup', 'standup']);
  });
});

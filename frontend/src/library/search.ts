// Library search: runs a short moment after the last keystroke, and applies an answer only
// when it belongs to the newest run, so a slow earlier search never replaces a newer one.
import type { SearchHit } from './types';

export const SEARCH_DEBOUNCE_MS = 90;
export const SEARCH_LIMIT = 100;

export interface SearchOptions {
  run: (query: string) => Promise<SearchHit[]>;
  // hits null: the query is empty and the list shows the library again.
  apply: (hits: SearchHit[] | null, query: string) => void;
  fail: (error: unknown) => void;
  delayMs?: number;
}

export interface Search {
  setQuery(query: string): void;
  // Runs the current query again at once (after the library changed); nothing when empty.
  rerun(): Promise<void>;
  cancel(): void;
}

export function createSearch({ run, apply, fail, delayMs = SEARCH_DEBOUNCE_MS }: SearchOptions): Search {
  let query = '';
  let sequence = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const stopTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  const execute = async (text: string) => {
    const mine = ++sequence;
    let hits: SearchHit[];
    try {
      hits = await run(text);
    } catch (error) {
      if (mine === sequence) fail(error);
      return;
    }
    if (mine === sequence) apply(Array.isArray(hits) ? hits : [], text);
  };

  return {
    setQuery(next) {
      query = next;
      stopTimer();
      const trimmed = next.trim();
      if (trimmed === '') {
        sequence++; // an answer still on its way is stale now
        apply(null, '');
        return;
      }
      timer = setTimeout(() => {
        timer = undefined;
        void execute(trimmed);
      }, delayMs);
    },
    rerun() {
      const trimmed = query.trim();
      if (trimmed === '' || timer !== undefined) return Promise.resolve();
      return execute(trimmed);
    },
    cancel() {
      stopTimer();
      sequence++;
    },
  };
}

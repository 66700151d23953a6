// Filters of the Library and Shared views. They work on items already in the window.
import { parseStoredTimestamp } from '../format';
import { speakerNames, type MediaItem } from './types';

export type TypeFilter = 'all' | 'screen' | 'camera' | 'audio' | 'recovered' | 'shared' | 'link';
export type DateFilter = 'any' | 'today' | 'yesterday' | 'week' | 'custom';

export interface Filters {
  type: TypeFilter;
  date: DateFilter;
  // Custom range as local calendar days "YYYY-MM-DD", both ends included; empty: open.
  from: string;
  to: string;
  tags: string[];
  participants: string[];
}

export const NO_FILTERS: Filters = { type: 'all', date: 'any', from: '', to: '', tags: [], participants: [] };

export const TYPE_FILTERS: readonly { value: TypeFilter; label: string }[] = [
  { value: 'all', label: 'All' },
  { value: 'screen', label: 'Screen' },
  { value: 'camera', label: 'Camera' },
  { value: 'audio', label: 'Audio' },
  { value: 'recovered', label: 'Recovered' },
  { value: 'shared', label: 'Shared with me' },
  { value: 'link', label: 'From a link' },
];

export const DATE_FILTERS: readonly { value: DateFilter; label: string }[] = [
  { value: 'any', label: 'Any time' },
  { value: 'today', label: 'Today' },
  { value: 'yesterday', label: 'Yesterday' },
  { value: 'week', label: 'Last week' },
  { value: 'custom', label: 'Custom range…' },
];

export function filtersActive(filters: Filters): boolean {
  return (
    filters.type !== 'all' ||
    filters.date !== 'any' ||
    filters.tags.length > 0 ||
    filters.participants.length > 0
  );
}

export function matchesType(item: MediaItem, type: TypeFilter): boolean {
  switch (type) {
    case 'all':
      return true;
    case 'screen':
      return item.kind === 'video' && (item.source === 'capture' || item.source === 'capture-recovered');
    case 'camera':
      return item.source === 'camera' || item.source === 'camera-recovered';
    case 'audio':
      return item.kind === 'audio';
    case 'recovered':
      return item.source.endsWith('-recovered');
    case 'shared':
      return item.source === 'shared' || item.sharerName !== null;
    case 'link':
      return item.source === 'url' || item.source === 'url-light';
  }
}

function startOfDay(time: number): number {
  const day = new Date(time);
  day.setHours(0, 0, 0, 0);
  return day.getTime();
}

function localDay(text: string, endOfDay: boolean): number | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  if (endOfDay) day.setDate(day.getDate() + 1);
  return day.getTime();
}

// [from, to) in epoch ms for the date filter, as seen at `now` in the local zone.
export function dateRange(filters: Pick<Filters, 'date' | 'from' | 'to'>, now: number): [number, number] {
  const today = startOfDay(now);
  const dayMs = (n: number) => {
    const d = new Date(today);
    d.setDate(d.getDate() + n);
    return d.getTime();
  };
  switch (filters.date) {
    case 'any':
      return [-Infinity, Infinity];
    case 'today':
      return [today, dayMs(1)];
    case 'yesterday':
      return [dayMs(-1), today];
    case 'week':
      return [now - 7 * 24 * 3600 * 1000, Infinity];
    case 'custom':
      return [localDay(filters.from, false) ?? -Infinity, localDay(filters.to, true) ?? Infinity];
  }
}

export function applyFilters(items: readonly MediaItem[], filters: Filters, now: number = Date.now()): MediaItem[] {
  const [from, to] = dateRange(filters, now);
  const wanted = filters.participants.map((name) => name.trim().toLowerCase());
  return items.filter((item) => {
    if (!matchesType(item, filters.type)) return false;
    if (filters.date !== 'any') {
      const time = parseStoredTimestamp(item.createdAt).getTime();
      if (Number.isNaN(time) || time < from || time >= to) return false;
    }
    if (filters.tags.length > 0 && !filters.tags.every((tag) => item.tagIds.includes(tag))) return false;
    if (wanted.length > 0) {
      const names = speakerNames(item).map((name) => name.toLowerCase());
      if (!wanted.every((name) => names.includes(name))) return false;
    }
    return true;
  });
}

export function typeCounts(items: readonly MediaItem[]): Record<TypeFilter, number> {
  const counts = Object.fromEntries(TYPE_FILTERS.map(({ value }) => [value, 0])) as Record<TypeFilter, number>;
  for (const item of items) {
    for (const { value } of TYPE_FILTERS) if (matchesType(item, value)) counts[value]++;
  }
  return counts;
}

// Everyone who speaks in any of the items, once each, in the spelling seen first.
export function participants(items: readonly MediaItem[]): string[] {
  const seen = new Map<string, string>();
  for (const item of items) {
    for (const name of speakerNames(item)) {
      const key = name.toLowerCase();
      if (!seen.has(key)) seen.set(key, name);
    }
  }
  return [...seen.values()].sort((a, b) => a.localeCompare(b));
}

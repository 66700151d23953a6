// The DevTools capture of a clip as its tab shows it: the filters of each sub-tab as the
// back end reads them, and a network entry as a cURL command.

export type DevtoolsTab = 'console' | 'network' | 'actions';

export interface DevtoolsFilters {
  level: string;
  status: '' | '2xx' | '3xx' | '4xx' | '5xx';
  host: string;
  type: string;
}

export const NO_DEVTOOLS_FILTERS: DevtoolsFilters = { level: '', status: '', host: '', type: '' };

export type DevtoolsEntry = Record<string, unknown>;

// The `filter` argument of `get_devtools_log` for one sub-tab. The actions tab takes every
// entry that is neither console nor network, so it asks without a kind.
export function logFilter(tab: DevtoolsTab, f: DevtoolsFilters): Record<string, unknown> {
  if (tab === 'console') return { kind: 'console', ...(f.level ? { level: f.level } : {}) };
  if (tab === 'network') {
    const filter: Record<string, unknown> = { kind: 'network' };
    if (f.status) {
      const base = Number(f.status[0]) * 100;
      filter.statusMin = base;
      filter.statusMax = base + 99;
    }
    if (f.host.trim()) filter.host = f.host.trim();
    if (f.type.trim()) filter.contentType = f.type.trim();
    return filter;
  }
  return {};
}

export function tabEntries(tab: DevtoolsTab, entries: readonly DevtoolsEntry[]): DevtoolsEntry[] {
  if (tab !== 'actions') return [...entries];
  return entries.filter((e) => e.kind !== 'console' && e.kind !== 'network' && e.kind !== 'marker');
}

function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

function headerPairs(value: unknown): [string, string][] {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return [];
  return Object.entries(value as Record<string, unknown>).filter((e): e is [string, string] => typeof e[1] === 'string');
}

// Every part is quoted for a POSIX shell, so a captured URL or header cannot run anything.
export function curlCommand(entry: DevtoolsEntry): string {
  const parts = ['curl', shellQuote(String(entry.url ?? ''))];
  const method = typeof entry.method === 'string' ? entry.method.toUpperCase() : 'GET';
  if (method !== 'GET') parts.push('-X', shellQuote(method));
  for (const [name, value] of headerPairs(entry.requestHeaders)) parts.push('-H', shellQuote(`${name}: ${value}`));
  if (typeof entry.requestBody === 'string' && entry.requestBody !== '') parts.push('--data-raw', shellQuote(entry.requestBody));
  return parts.join(' ');
}

export { headerPairs };

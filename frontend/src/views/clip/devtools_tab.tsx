// The DevTools capture of the clip: console, network and actions, each with its filters; a row
// jumps the player to its time, a network row opens its details.
import { useEffect, useState } from 'preact/hooks';
import {
  curlCommand,
  headerPairs,
  logFilter,
  NO_DEVTOOLS_FILTERS,
  tabEntries,
  type DevtoolsEntry,
  type DevtoolsFilters,
  type DevtoolsTab as Tab,
} from '../../clip/devtools';
import { errorText } from '../../errors';
import { formatDuration } from '../../format';
import type { LibraryController } from '../../library/controller';
import type { PlayerHandle } from './player';

const TABS: readonly [Tab, string][] = [
  ['console', 'Console'],
  ['network', 'Network'],
  ['actions', 'Actions'],
];

function when(entry: DevtoolsEntry): string {
  return typeof entry.offsetMs === 'number' ? formatDuration(entry.offsetMs / 1000) : '—';
}

function summary(entry: DevtoolsEntry): string {
  for (const key of ['text', 'message', 'description', 'label', 'selector', 'url', 'type']) {
    if (typeof entry[key] === 'string' && entry[key] !== '') return entry[key] as string;
  }
  return String(entry.kind ?? '');
}

export function DevtoolsTab({ controller, mediaId, player }: { controller: LibraryController; mediaId: string; player: { current: PlayerHandle | null } }) {
  const [tab, setTab] = useState<Tab>('console');
  const [filters, setFilters] = useState<DevtoolsFilters>(NO_DEVTOOLS_FILTERS);
  const [entries, setEntries] = useState<DevtoolsEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<DevtoolsEntry | null>(null);
  useEffect(() => {
    let live = true;
    setOpen(null);
    controller.call('get_devtools_log', { mediaId, filter: logFilter(tab, filters) }).then(
      (log) => {
        if (!live) return;
        setError(null);
        setEntries(Array.isArray(log?.entries) ? tabEntries(tab, log.entries as DevtoolsEntry[]) : []);
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [controller, mediaId, tab, filters]);
  const seek = (entry: DevtoolsEntry) => {
    if (typeof entry.offsetMs === 'number') player.current?.seek(entry.offsetMs);
  };
  return (
    <div class="qo-devtools">
      <div class="qo-segmented" role="tablist" aria-label="DevTools">
        {TABS.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      <div class="qo-devtools-filters">
        {tab === 'console' && (
          <select aria-label="Level" value={filters.level} onChange={(e) => setFilters({ ...filters, level: (e.target as HTMLSelectElement).value })}>
            <option value="">All levels</option>
            {['log', 'info', 'warn', 'error', 'debug'].map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
        )}
        {tab === 'network' && (
          <>
            <select aria-label="Status" value={filters.status} onChange={(e) => setFilters({ ...filters, status: (e.target as HTMLSelectElement).value as DevtoolsFilters['status'] })}>
              <option value="">Any status</option>
              {['2xx', '3xx', '4xx', '5xx'].map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
            <input type="text" aria-label="Host" placeholder="Host" value={filters.host} onChange={(e) => setFilters({ ...filters, host: (e.target as HTMLInputElement).value })} />
            <input type="text" aria-label="Type" placeholder="Type (json, html…)" value={filters.type} onChange={(e) => setFilters({ ...filters, type: (e.target as HTMLInputElement).value })} />
          </>
        )}
      </div>
      {error && <p class="qo-inline-error">Couldn't read the DevTools log: {error}</p>}
      {entries && entries.length === 0 && <p class="qo-muted">Nothing here.</p>}
      <ul class="qo-devtools-rows">
        {(entries ?? []).map((entry, i) => (
          <li key={i} data-level={typeof entry.level === 'string' ? entry.level : undefined}>
            <button
              type="button"
              class="qo-devtools-row"
              onClick={() => {
                seek(entry);
                if (tab === 'network') setOpen(entry);
              }}
            >
              <span class="qo-segment-time">{when(entry)}</span>
              {tab === 'network' && <span class="qo-devtools-status">{String(entry.status ?? '—')}</span>}
              {tab === 'console' && <span class="qo-devtools-level">{String(entry.level ?? '')}</span>}
              <span class="qo-devtools-text">{summary(entry)}</span>
            </button>
          </li>
        ))}
      </ul>
      {open && (
        <aside class="qo-devtools-detail" aria-label="Request details">
          <header class="qo-brief-head">
            <h3>
              {String(open.method ?? 'GET')} {String(open.status ?? '')}
            </h3>
            <button type="button" class="qo-button qo-button-small" onClick={() => void controller.copy(curlCommand(open), 'cURL copied')}>
              Copy cURL
            </button>
            <button type="button" class="qo-link-button" onClick={() => setOpen(null)}>
              Close
            </button>
          </header>
          <p class="qo-devtools-url">{String(open.url ?? '')}</p>
          {(['requestHeaders', 'responseHeaders'] as const).map((key) => {
            const pairs = headerPairs(open[key]);
            return pairs.length === 0 ? null : (
              <dl key={key} class="qo-facts">
                <h4>{key === 'requestHeaders' ? 'Request headers' : 'Response headers'}</h4>
                {pairs.map(([name, value]) => (
                  <div key={name}>
                    <dt>{name}</dt>
                    <dd>{value}</dd>
                  </div>
                ))}
              </dl>
            );
          })}
        </aside>
      )}
    </div>
  );
}

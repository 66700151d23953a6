// The header of the library: search, new-item menu, preferences and the filter bar.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { allAvailable, commandAvailable, NOT_AVAILABLE } from '../../available';
import { errorText } from '../../errors';
import type { LibraryController } from '../../library/controller';
import { DATE_FILTERS, filtersActive, NO_FILTERS, participants, TYPE_FILTERS, typeCounts } from '../../library/filters';
import type { AppState, RecSource } from '../../library/state';
import { readTheme, readTextSize, TEXT_SIZES, writeTextSize, type TextSize, type ThemeChoice } from '../../storage';
import { speakerColor } from '../../speakers';
import { applyTextSize, textSizePercent } from '../../theme';
import { chooseTheme } from '../../theme_switch';
import { Icon } from './icons';

// Long edges the quality button cycles through.
export const QUALITIES: readonly [number, string][] = [
  [1280, '720p'],
  [1920, '1080p'],
  [2560, '1440p'],
  [3840, '4K'],
];
export const DEFAULT_QUALITY = 1920;

export function nextQuality(current: number): number {
  const at = QUALITIES.findIndex(([edge]) => edge === current);
  return QUALITIES[(at + 1) % QUALITIES.length][0];
}


function useOutsideClose(open: boolean, close: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open, close]);
  return ref;
}

function PrefsMenu({ state, controller }: { state: AppState; controller: LibraryController }) {
  const close = () => controller.store.set({ prefsMenu: false });
  const ref = useOutsideClose(state.prefsMenu, close);
  const [theme, setTheme] = useState<ThemeChoice>(readTheme());
  const [size, setSize] = useState<TextSize>(readTextSize());
  const [quality, setQuality] = useState<number | null>(null);
  const canChooseQuality = allAvailable('get_capture_quality', 'set_capture_quality');
  useEffect(() => {
    if (!state.prefsMenu || !canChooseQuality) return;
    controller.call('get_capture_quality').then(
      (edge) => setQuality(typeof edge === 'number' ? edge : DEFAULT_QUALITY),
      () => setQuality(DEFAULT_QUALITY),
    );
  }, [state.prefsMenu, controller, canChooseQuality]);
  const cycleQuality = async () => {
    const next = nextQuality(quality ?? DEFAULT_QUALITY);
    try {
      await controller.call('set_capture_quality', { longEdge: next });
      setQuality(next);
    } catch (error) {
      controller.toast(`Couldn't change the quality: ${errorText(error)}`);
    }
  };
  const qualityLabel = QUALITIES.find(([edge]) => edge === (quality ?? DEFAULT_QUALITY))?.[1] ?? `${quality}px`;
  return (
    <div class="qo-popover-anchor" ref={ref}>
      <button
        type="button"
        class="qo-icon-button"
        aria-label="Preferences"
        aria-expanded={state.prefsMenu}
        onClick={() => controller.store.set({ prefsMenu: !state.prefsMenu, newMenu: false })}
      >
        <Icon name="sliders" />
      </button>
      {state.prefsMenu && (
        <div class="qo-dropdown qo-prefs" role="group" aria-label="Preferences">
          <div class="qo-pref">
            <span class="qo-pref-label" id="qo-pref-theme">
              Theme
            </span>
            <div class="qo-segmented" role="radiogroup" aria-labelledby="qo-pref-theme">
              {(['system', 'light', 'dark'] as ThemeChoice[]).map((choice) => (
                <button
                  key={choice}
                  type="button"
                  role="radio"
                  aria-checked={theme === choice}
                  data-theme-choice={choice}
                  onClick={() => {
                    chooseTheme(choice);
                    setTheme(choice);
                  }}
                >
                  {choice === 'system' ? 'System' : choice === 'light' ? 'Light' : 'Dark'}
                </button>
              ))}
            </div>
          </div>
          <div class="qo-pref">
            <span class="qo-pref-label" id="qo-pref-size">
              Text size
            </span>
            <div class="qo-segmented" role="radiogroup" aria-labelledby="qo-pref-size">
              {TEXT_SIZES.map((value) => (
                <button
                  key={value}
                  type="button"
                  role="radio"
                  aria-checked={size === value}
                  onClick={() => {
                    writeTextSize(value);
                    applyTextSize(value);
                    setSize(value);
                  }}
                >
                  {textSizePercent(value)}
                </button>
              ))}
            </div>
          </div>
          <div class="qo-pref">
            <span class="qo-pref-label">Quality</span>
            <button
              type="button"
              class="qo-button qo-button-small"
              onClick={cycleQuality}
              disabled={!canChooseQuality}
              title={canChooseQuality ? 'Longest edge of new recordings' : NOT_AVAILABLE}
            >
              {canChooseQuality ? qualityLabel : NOT_AVAILABLE}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

// A menu item for one command: disabled, saying so, when this build lacks the command.
function UnavailableAware({ command, onClick, children }: { command: string; onClick: () => void; children: ComponentChildren }) {
  const available = commandAvailable(command);
  return (
    <button type="button" role="menuitem" disabled={!available} title={available ? undefined : NOT_AVAILABLE} onClick={onClick}>
      {children}
      {!available && <span class="qo-unavailable">{NOT_AVAILABLE}</span>}
    </button>
  );
}

function NewMenu({ state, controller, onImport }: { state: AppState; controller: LibraryController; onImport: () => void }) {
  const close = () => controller.store.set({ newMenu: false });
  const ref = useOutsideClose(state.newMenu, close);
  if (state.recPhase === 'recording') return null;
  const record = (source: RecSource) => controller.store.set({ newMenu: false, recPhase: 'drawer', recSource: source });
  return (
    <div class="qo-popover-anchor" ref={ref}>
      <button
        type="button"
        class="qo-button qo-button-primary"
        aria-haspopup="menu"
        aria-expanded={state.newMenu}
        onClick={() => controller.store.set({ newMenu: !state.newMenu, prefsMenu: false })}
      >
        <Icon name="plus" size={16} /> New
      </button>
      {state.newMenu && (
        <ul class="qo-dropdown qo-new-menu" role="menu">
          <li role="none">
            <UnavailableAware command="import_from_url" onClick={() => controller.store.set({ newMenu: false, addUrl: true })}>
              <Icon name="link" size={16} /> Add from URL
            </UnavailableAware>
          </li>
          <li role="none">
            <button type="button" role="menuitem" onClick={() => record('audio')}>
              <Icon name="audio" size={16} /> Audio only
            </button>
          </li>
          <li role="none">
            <button type="button" role="menuitem" onClick={() => record('camera')}>
              <Icon name="camera" size={16} /> Camera only
            </button>
          </li>
          <li role="none">
            <button type="button" role="menuitem" onClick={() => record('screen')}>
              <Icon name="screen" size={16} /> Screen recording
            </button>
          </li>
          <li role="separator" />
          <li role="none">
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                close();
                onImport();
              }}
            >
              <Icon name="upload" size={16} /> Import files…
            </button>
          </li>
          <li role="none">
            <UnavailableAware command="add_shared_link" onClick={() => controller.store.set({ newMenu: false, addLink: true })}>
              <Icon name="shared" size={16} /> Add a shared link
            </UnavailableAware>
          </li>
        </ul>
      )}
    </div>
  );
}

export function Header({ state, controller, onImport }: { state: AppState; controller: LibraryController; onImport: () => void }) {
  const title = state.nav === 'shared' ? 'Shared' : state.nav === 'trash' ? 'Trash' : 'Library';
  return (
    <header class="qo-header">
      <h2 class="qo-header-title">{title}</h2>
      {state.nav !== 'trash' && (
        <label class="qo-search">
          <Icon name="search" size={16} />
          <input
            type="search"
            placeholder="Search titles and transcripts"
            aria-label="Search the library"
            value={state.query}
            onInput={(e) => controller.setQuery((e.target as HTMLInputElement).value)}
          />
        </label>
      )}
      <div class="qo-header-tools">
        <NewMenu state={state} controller={controller} onImport={onImport} />
        <PrefsMenu state={state} controller={controller} />
      </div>
    </header>
  );
}

export function FilterBar({ state, controller }: { state: AppState; controller: LibraryController }) {
  if (state.nav !== 'library' && state.nav !== 'shared') return null;
  const base = state.nav === 'shared' ? state.items.filter((i) => state.shares[i.id] !== undefined) : state.items;
  const counts = typeCounts(base);
  const people = participants(base);
  const { filters } = state;
  const toggle = (list: string[], value: string) => (list.includes(value) ? list.filter((v) => v !== value) : [...list, value]);
  return (
    <div class="qo-filters" role="group" aria-label="Filters">
      <div class="qo-filter-row">
        <div class="qo-chips" role="radiogroup" aria-label="Type">
          {TYPE_FILTERS.map(({ value, label }) => (
            <button
              key={value}
              type="button"
              role="radio"
              class="qo-filter-chip"
              aria-checked={filters.type === value}
              onClick={() => controller.setFilters({ type: value })}
            >
              {label}
              <span class="qo-count">{value === 'all' ? Math.max(state.mediaTotal, base.length) : counts[value]}</span>
            </button>
          ))}
        </div>
        <select
          class="qo-select"
          aria-label="Date"
          value={filters.date}
          onChange={(e) => controller.setFilters({ date: (e.target as HTMLSelectElement).value as typeof filters.date })}
        >
          {DATE_FILTERS.map(({ value, label }) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        {filters.date === 'custom' && (
          <span class="qo-range">
            <input type="date" aria-label="From" value={filters.from} onChange={(e) => controller.setFilters({ from: (e.target as HTMLInputElement).value })} />
            <span>–</span>
            <input type="date" aria-label="To" value={filters.to} onChange={(e) => controller.setFilters({ to: (e.target as HTMLInputElement).value })} />
          </span>
        )}
        {filtersActive(filters) && (
          <button type="button" class="qo-link-button" onClick={() => controller.store.set({ filters: NO_FILTERS })}>
            Clear filters
          </button>
        )}
      </div>
      {(state.tags.length > 0 || people.length > 0) && (
        <div class="qo-filter-row">
          {state.tags.map((tag) => (
            <button
              key={tag.id}
              type="button"
              class="qo-filter-chip"
              aria-pressed={filters.tags.includes(tag.id)}
              onClick={() => controller.setFilters({ tags: toggle(filters.tags, tag.id) })}
            >
              <span class="qo-tag-dot" style={{ background: tag.color }} />
              {tag.name}
            </button>
          ))}
          {state.tags.length > 0 && (
            <button type="button" class="qo-link-button" onClick={() => controller.store.set({ tagEditorOpen: true })}>
              Edit tags…
            </button>
          )}
          {people.map((name) => (
            <button
              key={name}
              type="button"
              class="qo-filter-chip"
              aria-pressed={filters.participants.includes(name)}
              onClick={() => controller.setFilters({ participants: toggle(filters.participants, name) })}
            >
              <span class="qo-tag-dot" style={{ background: speakerColor(name, state.voiceColors) }} />
              {name}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

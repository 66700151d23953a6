// Settings: a column of tabs and the tab shown. The tab is part of the window's state, so
// leaving and coming back shows the same one.
import type { LibraryController } from '../../library/controller';
import type { AppState, SettingsTab } from '../../library/state';
import { DictionaryTab } from './dictionary_tab';
import { GeneralTab } from './general_tab';
import { McpTab } from './mcp_tab';
import { ModelsTab } from './models_tab';
import { PeopleTab } from './people_tab';
import { SharingTab } from './sharing_tab';

export const SETTINGS_TABS: readonly [SettingsTab, string][] = [
  ['general', 'General'],
  ['sync', 'Sharing'],
  ['people', 'People'],
  ['dictionary', 'Dictionary'],
  ['ai', 'Models'],
  ['mcp', 'MCP'],
];

function Tab({ tab, controller }: { tab: SettingsTab; controller: LibraryController }) {
  switch (tab) {
    case 'general':
      return <GeneralTab controller={controller} />;
    case 'sync':
      return <SharingTab controller={controller} />;
    case 'people':
      return <PeopleTab controller={controller} />;
    case 'dictionary':
      return <DictionaryTab controller={controller} />;
    case 'ai':
      return <ModelsTab controller={controller} />;
    case 'mcp':
      return <McpTab controller={controller} />;
  }
}

export function SettingsView({ state, controller }: { state: AppState; controller: LibraryController }) {
  const title = SETTINGS_TABS.find(([tab]) => tab === state.settingsTab)?.[1] ?? 'General';
  return (
    <section class="qo-settings" aria-label="Settings">
      <header class="qo-header">
        <h2 class="qo-header-title">Settings</h2>
      </header>
      <div class="qo-set-layout">
        <nav class="qo-set-tabs" aria-label="Settings sections">
          {SETTINGS_TABS.map(([tab, label]) => (
            <button
              type="button"
              key={tab}
              class="qo-set-tab"
              data-tab={tab}
              aria-current={tab === state.settingsTab ? 'page' : undefined}
              onClick={() => controller.store.set({ settingsTab: tab })}
            >
              {label}
            </button>
          ))}
        </nav>
        <div class="qo-set-body" data-tab={state.settingsTab} aria-label={title}>
          <Tab tab={state.settingsTab} controller={controller} />
        </div>
      </div>
    </section>
  );
}

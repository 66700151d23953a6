// General: appearance, recording quality, the microphone, apps left out of recordings, where
// the library lives, and a way back into the onboarding.
import { useEffect, useState } from 'preact/hooks';
import { commandAvailable } from '../../available';
import { errorText } from '../../errors';
import type { LibraryController } from '../../library/controller';
import { nearestQuality } from '../../settings/quality';
import { readTheme, type ThemeChoice } from '../../storage';
import { chooseTheme } from '../../theme_switch';
import { DEFAULT_QUALITY, QUALITIES } from '../library/header';
import { Choice, CommandButton, pickPath, Section, TextField, Toggle, useCommand } from './controls';

const THEMES: readonly [ThemeChoice, string][] = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];

interface Exclusion {
  bundleId: string;
  app: string;
  title: string | null;
  enabled: boolean;
}

function exclusionsFrom(reply: unknown): Exclusion[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((e) => e && typeof e === 'object' && typeof e.app === 'string')
    .map((e) => ({
      bundleId: typeof e.bundleId === 'string' ? e.bundleId : '',
      app: e.app,
      title: typeof e.title === 'string' ? e.title : null,
      enabled: e.enabled !== false,
    }));
}

function Appearance() {
  const [theme, setTheme] = useState<ThemeChoice>(readTheme());
  return (
    <Section title="Appearance" intro="System follows your desktop's appearance, switching live when it changes.">
      <Choice
        label="Theme"
        options={THEMES}
        value={theme}
        onChange={(choice) => {
          chooseTheme(choice);
          setTheme(choice);
        }}
      />
    </Section>
  );
}

function Quality({ controller }: { controller: LibraryController }) {
  const stored = useCommand(controller, 'get_capture_quality');
  const [edge, setEdge] = useState(DEFAULT_QUALITY);
  useEffect(() => {
    if (typeof stored.value === 'number') setEdge(nearestQuality(stored.value));
  }, [stored.value]);
  const change = (next: number) => {
    const before = edge;
    setEdge(next);
    controller.call('set_capture_quality', { longEdge: next }).then(
      (applied) => setEdge(nearestQuality(typeof applied === 'number' ? applied : next)),
      (error) => {
        setEdge(before);
        controller.toast(`Couldn't change recording quality: ${errorText(error)}`);
      },
    );
  };
  return (
    <Section title="Quality" intro="The long edge of screen recordings.">
      <Choice label="Recording quality" options={QUALITIES} value={edge} onChange={change} disabled={!commandAvailable('set_capture_quality')} />
    </Section>
  );
}

function Microphone({ controller }: { controller: LibraryController }) {
  const stored = useCommand(controller, 'get_aec_mic');
  const [on, setOn] = useState(false);
  useEffect(() => setOn(stored.value === true), [stored.value]);
  return (
    <Section title="Microphone">
      <Toggle
        label="Echo cancellation (removes what your speakers play from the microphone)"
        checked={on}
        disabled={!commandAvailable('set_aec_mic')}
        onChange={(next) => {
          setOn(next);
          controller.call('set_aec_mic', { on: next }).catch((error) => {
            setOn(!next);
            controller.toast(`Couldn't change echo cancellation: ${errorText(error)}`);
          });
        }}
      />
    </Section>
  );
}

function AppIcon({ bundleId, controller }: { bundleId: string; controller: LibraryController }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    if (bundleId === '' || !commandAvailable('get_app_icon')) return;
    let live = true;
    controller.call('get_app_icon', { bundleId }).then(
      (icon) => live && setSrc(typeof icon === 'string' ? icon : null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [bundleId, controller]);
  // Only the back end's own data URL is shown.
  return src && src.startsWith('data:image/') ? <img class="qo-app-icon" src={src} alt="" /> : <span class="qo-app-icon" aria-hidden="true" />;
}

function Exclusions({ controller }: { controller: LibraryController }) {
  const stored = useCommand(controller, 'get_capture_exclusions');
  const [list, setList] = useState<Exclusion[]>([]);
  const [typing, setTyping] = useState<string | null>(null);
  useEffect(() => setList(exclusionsFrom(stored.value)), [stored.value]);

  const save = (next: Exclusion[]) => {
    const before = list;
    setList(next);
    controller.call('set_capture_exclusions', { exclusions: next }).then(
      (saved) => setList(exclusionsFrom(saved)),
      (error) => {
        setList(before);
        controller.toast(`Couldn't save the exclusion list: ${errorText(error)}`);
      },
    );
  };
  const addPath = async (path: string) => {
    if (path.trim() === '') return;
    try {
      const identity = await controller.call('app_identity_for_path', { path: path.trim() });
      if (!identity || typeof identity.app !== 'string') {
        controller.toast("Couldn't save the exclusion list: that file is not an application");
        return;
      }
      save([...list, { bundleId: typeof identity.bundleId === 'string' ? identity.bundleId : '', app: identity.app, title: null, enabled: true }]);
      setTyping(null);
    } catch (error) {
      controller.toast(`Couldn't save the exclusion list: ${errorText(error)}`);
    }
  };
  const add = async () => {
    const path = await pickPath({ title: 'Choose an application', defaultPath: '/usr/share/applications' });
    if (path === undefined) setTyping('');
    else if (path !== null) await addPath(path);
  };

  return (
    <Section title="Excluded apps & windows" intro="Windows of these apps are left out of screen recordings where the desktop allows it.">
      {list.length === 0 ? (
        <p class="qo-muted">Nothing excluded yet. Every window records.</p>
      ) : (
        <ul class="qo-set-list" aria-label="Excluded apps">
          {list.map((entry, index) => (
            <li key={`${entry.bundleId}|${entry.app}|${entry.title ?? ''}`} class="qo-set-row">
              <AppIcon bundleId={entry.bundleId} controller={controller} />
              <span class="qo-set-grow">
                {entry.app}
                {entry.title && <span class="qo-muted"> — {entry.title}</span>}
              </span>
              <Toggle
                label="Excluded"
                checked={entry.enabled}
                onChange={(on) => save(list.map((e, i) => (i === index ? { ...e, enabled: on } : e)))}
              />
              <button type="button" class="qo-link-button" onClick={() => save(list.filter((_, i) => i !== index))}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      {typing !== null ? (
        <div class="qo-set-inline">
          <TextField label="Application entry (.desktop file)" value={typing} onInput={setTyping} placeholder="/usr/share/applications/…" mono />
          <button type="button" class="qo-button qo-button-small" onClick={() => void addPath(typing)}>
            Add
          </button>
        </div>
      ) : (
        <CommandButton needs={['app_identity_for_path', 'set_capture_exclusions']} label="Add app…" small onClick={() => void add()} />
      )}
    </Section>
  );
}

function Storage({ controller }: { controller: LibraryController }) {
  const info = useCommand(controller, 'store_info');
  const [typing, setTyping] = useState<string | null>(null);
  const move = (folder: string) => {
    controller.ask({
      title: 'Move the library to this folder?',
      description: `${folder}\n\nThe library moves there and quorvane quits; open it again afterwards.`,
      actionLabel: 'Move library',
      danger: false,
      run: () =>
        controller.call('set_media_root', { path: folder }).then(
          () => setTyping(null),
          (error) => controller.toast(`Couldn't move the library: ${errorText(error)}`),
        ),
    });
  };
  const change = async () => {
    const folder = await pickPath({ title: 'Choose the library folder', directory: true });
    if (folder === undefined) setTyping('');
    else if (folder !== null) move(folder);
  };
  return (
    <Section title="Storage">
      <dl class="qo-facts qo-set-facts">
        <div>
          <dt>Library folder</dt>
          <dd>{typeof info.value?.media_root === 'string' ? info.value.media_root : '—'}</dd>
        </div>
        <div>
          <dt>Database</dt>
          <dd>{typeof info.value?.db_path === 'string' ? info.value.db_path : '—'}</dd>
        </div>
      </dl>
      {info.error && <p class="qo-inline-error">{info.error}</p>}
      {typing !== null ? (
        <div class="qo-set-inline">
          <TextField label="New library folder" value={typing} onInput={setTyping} mono />
          <button type="button" class="qo-button qo-button-small" disabled={typing.trim() === ''} onClick={() => move(typing.trim())}>
            Move here…
          </button>
        </div>
      ) : (
        <CommandButton needs={['set_media_root']} label="Change…" small onClick={() => void change()} />
      )}
    </Section>
  );
}

function Setup({ controller }: { controller: LibraryController }) {
  return (
    <Section title="Setup" intro="Walk through the first-run steps again; finished steps stay ticked.">
      <button type="button" class="qo-button qo-button-small" onClick={() => controller.store.set({ onboarding: 'needed', onboardingAt: 'hub' })}>
        Restart onboarding
      </button>
    </Section>
  );
}

export function GeneralTab({ controller }: { controller: LibraryController }) {
  return (
    <>
      <Appearance />
      <Quality controller={controller} />
      <Microphone controller={controller} />
      <Exclusions controller={controller} />
      <Storage controller={controller} />
      <Setup controller={controller} />
    </>
  );
}

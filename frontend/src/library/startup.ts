// Start-up of the main window: bring it forward, decide between onboarding and the
// library, then load what the library shows.
import { commandAvailable } from '../available';
import { errorText } from '../errors';
import { ONBOARDING_ROWS, rowsFromCheckpoint, type OnboardingRow } from '../onboarding/hub';
import { readOnboardingRows } from '../storage';
import type { LibraryController, Invoke } from './controller';


export interface StartupResult {
  onboarding: boolean;
  resumeAt: OnboardingRow | null;
  settings: unknown;
}

function checkpointRow(checkpoint: unknown): OnboardingRow | null {
  if (checkpoint === null || typeof checkpoint !== 'object') return null;
  const screen = (checkpoint as { screen?: unknown }).screen;
  return (ONBOARDING_ROWS as readonly unknown[]).includes(screen) ? (screen as OnboardingRow) : null;
}

export async function startMainWindow(
  controller: LibraryController,
  invoke: Invoke,
  visible: boolean,
): Promise<StartupResult> {
  if (!visible) await invoke('show_main_window').catch(() => {});
  void invoke('list_voice_profiles').then(
    (profiles) => {
      const voiceColors: Record<string, string> = {};
      for (const p of Array.isArray(profiles) ? profiles : []) {
        if (typeof p?.name === 'string' && typeof p.color === 'string' && p.color !== '') voiceColors[p.name] = p.color;
      }
      controller.store.set({ voiceColors });
    },
    () => {},
  );

  // The stored switch reads "on" unless turned off, but only set_meeting_detect starts the
  // detector: apply the stored value once, so what the setting says is what runs.
  if (commandAvailable('get_meeting_detect') && commandAvailable('set_meeting_detect')) {
    void invoke('get_meeting_detect')
      .then((on) => invoke('set_meeting_detect', { on: on !== false }))
      .catch(() => {});
  }

  let onboarding = false;
  let resumeAt: OnboardingRow | null = null;
  let checkpoint: unknown = null;
  try {
    const state = await invoke('onboarding_state');
    checkpoint = state?.checkpoint ?? null;
    resumeAt = checkpointRow(state?.checkpoint);
    if (resumeAt) await invoke('clear_onboarding_checkpoint').catch(() => {});
    onboarding = state?.needsOnboarding === true || resumeAt !== null;
  } catch {
    // Without an answer the library is shown.
  }
  controller.store.set({
    onboarding: onboarding ? 'needed' : 'done',
    onboardingAt: resumeAt ?? 'hub',
    // A checkpoint carries the rows while onboarding runs; after it ended they are kept here.
    onboardingRows: rowsFromCheckpoint(checkpoint !== null ? checkpoint : readOnboardingRows()),
  });

  let settings: unknown = null;
  await Promise.all([
    // A build without settings starts with the defaults and says nothing about it.
    commandAvailable('get_settings')
      ? invoke('get_settings').then(
          (value) => {
            settings = value;
          },
          (error) => controller.toast(`Couldn't load settings: ${errorText(error)}`),
        )
      : null,
    controller.refresh(),
    controller.reloadUrlImports(),
    invoke('capture_status').then(
      (status) => {
        if (status?.recording === true) controller.store.set({ recPhase: 'recording', paused: status.paused === true });
      },
      () => {},
    ),
  ]);
  return { onboarding, resumeAt, settings };
}

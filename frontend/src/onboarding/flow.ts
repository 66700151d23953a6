// What the onboarding does with the main window's store: which row is shown (stored as the
// checkpoint, so a relaunch comes back to it), rows finished or skipped, the checks that tick
// rows by themselves, and the finish.
import { sharingConfigured } from '../settings/forms';
import type { LibraryController } from '../library/controller';
import type { Nav } from '../library/state';
import { writeOnboardingRows } from '../storage';
import { checkpointFor, markSatisfied, type OnboardingRow, type RowState, type StepKey } from './hub';

// Checkpoint writes go out one after another, so the last row shown is the one stored; the
// finish waits for them before it clears the checkpoint.
const writes = new WeakMap<LibraryController, Promise<void>>();

function queued(controller: LibraryController, write: () => Promise<unknown>): Promise<void> {
  const next = (writes.get(controller) ?? Promise.resolve()).then(write).then(
    () => {},
    () => {},
  );
  writes.set(controller, next);
  return next;
}

export function storeCheckpoint(controller: LibraryController): Promise<void> {
  return queued(controller, () => {
    const { onboarding, onboardingAt, onboardingRows } = controller.state;
    // Once onboarding is over nothing may store a row again.
    if (onboarding !== 'needed') return Promise.resolve();
    return controller.call('set_onboarding_checkpoint', { checkpoint: checkpointFor(onboardingAt, onboardingRows) });
  });
}

export function showRow(controller: LibraryController, row: OnboardingRow): void {
  controller.store.set({ onboardingAt: row });
}

// Ends a step: the row takes its state and the hub is shown again (or, for the sharing step
// opened by a share, the view the share came from).
export function settleRow(controller: LibraryController, key: StepKey, state: Exclude<RowState, 'pending'>): void {
  controller.store.set((s) => ({ onboardingRows: { ...s.onboardingRows, [key]: state }, onboardingAt: 'hub' }));
  if (controller.state.onboardingDetour) void endDetour(controller);
}

// Leaves the sharing step that a share opened: back to the clip (or list) it came from. The
// share runs when sharing got set up; otherwise it is dropped.
export async function endDetour(controller: LibraryController): Promise<void> {
  const { pendingShare, onboardingRows } = controller.state;
  controller.store.set({ onboarding: 'done', onboardingAt: 'hub', onboardingDetour: false, pendingShare: null });
  writeOnboardingRows(onboardingRows);
  await queued(controller, () => controller.call('clear_onboarding_checkpoint'));
  if (pendingShare !== null && onboardingRows.sharing === 'done') await controller.share(pendingShare);
}

// A rail click while onboarding is shown: onboarding ends as with "Skip for now" (the sharing
// step of a share returns without sharing) and the chosen view is shown.
export async function leaveOnboardingFor(controller: LibraryController, nav: Nav): Promise<void> {
  const ending = controller.state.onboardingDetour ? endDetour(controller) : finishOnboarding(controller);
  controller.navigate(nav);
  await ending;
}

const settled = <T>(promise: Promise<T>): Promise<T | undefined> => promise.catch(() => undefined);

// Rows whose purpose is already met: a library item exists, a speech model is on disk, sharing
// is configured, the DevTools extension has connected, the screen may be recorded.
export async function satisfiedRows(controller: LibraryController): Promise<Partial<Record<StepKey, boolean>>> {
  const [page, models, settings, extension, permissions] = await Promise.all([
    settled(controller.call('list_media_page', { limit: 1 })),
    settled(controller.call('whisper_models_status')),
    settled(controller.call('get_settings')),
    settled(controller.call('devtools_extension_connected')),
    settled(controller.call('permissions_status')),
  ]);
  return {
    permissions: permissions?.screen === true,
    recording: Array.isArray(page) && page.length > 0,
    transcripts: Array.isArray(models) && models.some((m) => m && (m as { downloaded?: unknown }).downloaded === true),
    sharing: settings !== undefined && sharingConfigured(settings),
    devtools: extension === true,
  };
}

export async function tickSatisfiedRows(controller: LibraryController): Promise<void> {
  const satisfied = await satisfiedRows(controller);
  controller.store.set((s) => ({ onboardingRows: markSatisfied(s.onboardingRows, satisfied) }));
}

// Finishing forgets the checkpoint, records that onboarding is over and shows the library; a
// share that waited for sharing to be set up runs now.
export async function finishOnboarding(controller: LibraryController): Promise<void> {
  const { pendingShare, onboardingRows } = controller.state;
  controller.store.set({ onboarding: 'done', onboardingAt: 'hub', pendingShare: null, onboardingDetour: false, nav: 'library' });
  writeOnboardingRows(onboardingRows);
  await queued(controller, () => controller.call('clear_onboarding_checkpoint'));
  await settled(controller.call('skip_onboarding'));
  // A skipped sharing step drops the share: asking again would only come back here.
  if (pendingShare !== null && onboardingRows.sharing === 'done') await controller.share(pendingShare);
}

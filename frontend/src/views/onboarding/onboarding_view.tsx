// The first-run onboarding: the hub of five rows, and the step of the row shown. Every change
// of the row shown is stored as the checkpoint, so a relaunch comes back to it.
import { useEffect } from 'preact/hooks';
import type { LibraryController } from '../../library/controller';
import type { AppState } from '../../library/state';
import { endDetour, finishOnboarding, settleRow, showRow, storeCheckpoint, tickSatisfiedRows } from '../../onboarding/flow';
import { firstPending, mainButtonLabel, STEPS, stepNamed, type StepKey } from '../../onboarding/hub';
import { CloudSetup } from './cloud_setup';
import { DevtoolsStep, PermissionsStep, RecordingStep, TranscriptsStep, type StepProps } from './steps';

const ROW_STATE_TEXT = { pending: '', done: 'Done', skipped: 'Skipped' } as const;

function Hub({ state, controller }: { state: AppState; controller: LibraryController }) {
  const rows = state.onboardingRows;
  const next = firstPending(rows);
  return (
    <div class="qo-hub">
      <h2>Welcome to quorvane</h2>
      <p class="qo-muted">Record your screen, keep every recording searchable, and share it when you want to.</p>
      <ol class="qo-hub-rows" aria-label="Set-up steps">
        {STEPS.map((step) => (
          <li key={step.key} data-row={step.key} data-state={rows[step.key]}>
            <button type="button" class="qo-hub-row" onClick={() => showRow(controller, step.key)}>
              <span class="qo-hub-mark" aria-hidden="true" />
              <span class="qo-hub-text">
                <span class="qo-hub-name">
                  {step.name}
                  {step.optional && <span class="qo-muted"> (optional)</span>}
                </span>
                <span class="qo-muted">{step.hint}</span>
              </span>
              <span class="qo-hub-state">{ROW_STATE_TEXT[rows[step.key]]}</span>
            </button>
          </li>
        ))}
      </ol>
      <div class="qo-set-actions">
        <button type="button" class="qo-link-button" onClick={() => void finishOnboarding(controller)}>
          Skip for now
        </button>
        <button
          type="button"
          class="qo-button qo-button-primary qo-hub-main"
          onClick={() => (next ? showRow(controller, next.key) : void finishOnboarding(controller))}
        >
          {mainButtonLabel(rows)}
        </button>
      </div>
    </div>
  );
}

function StepView({ step, controller, detour }: { step: StepKey; controller: LibraryController; detour: boolean }) {
  const { name, optional } = stepNamed(step);
  const props: StepProps = {
    controller,
    onDone: () => settleRow(controller, step, 'done'),
    onSkip: () => settleRow(controller, step, 'skipped'),
  };
  return (
    <div class="qo-step" data-step={step}>
      <header class="qo-step-head">
        {detour ? (
          <button type="button" class="qo-link-button" onClick={() => void endDetour(controller)}>
            ← Back
          </button>
        ) : (
          <button type="button" class="qo-link-button" onClick={() => showRow(controller, 'hub')}>
            ← All steps
          </button>
        )}
        <h2>{name}</h2>
        <button type="button" class="qo-link-button" onClick={() => settleRow(controller, step, 'skipped')}>
          {optional ? 'Skip' : 'Skip for now'}
        </button>
      </header>
      {step === 'permissions' && <PermissionsStep {...props} />}
      {step === 'recording' && <RecordingStep {...props} />}
      {step === 'transcripts' && <TranscriptsStep {...props} />}
      {step === 'sharing' && <CloudSetup controller={controller} onFinished={props.onDone} />}
      {step === 'devtools' && <DevtoolsStep {...props} />}
    </div>
  );
}

export function OnboardingView({ state, controller }: { state: AppState; controller: LibraryController }) {
  const at = state.onboardingAt;
  // The row shown, and how far each row came, survive a relaunch.
  useEffect(() => {
    void storeCheckpoint(controller);
  }, [controller, at, state.onboardingRows]);
  useEffect(() => {
    if (at === 'hub') void tickSatisfiedRows(controller);
  }, [controller, at]);
  return (
    <section class="qo-onboarding" aria-label="Welcome" data-at={at}>
      {at === 'hub' ? (
        <Hub state={state} controller={controller} />
      ) : (
        <StepView step={at} controller={controller} detour={state.onboardingDetour} />
      )}
    </section>
  );
}

// The editor's autosave: every change schedules a write 500 ms after the last one; a change for
// another item first writes the pending draft of the previous one; writes run strictly one
// after another; a failing write is only logged.
import type { Draft } from './draft';

export const AUTOSAVE_DELAY_MS = 500;

export interface AutosaveDeps {
  save: (mediaId: string, edits: Draft) => Promise<unknown>;
  log?: (message: string) => void;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export class Autosave {
  private pending: { mediaId: string; draft: Draft } | null = null;
  private timer: unknown = null;
  private chain: Promise<void> = Promise.resolve();
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly deps: AutosaveDeps) {
    this.setTimer = deps.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = deps.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  }

  change(mediaId: string, draft: Draft): void {
    if (this.pending && this.pending.mediaId !== mediaId) this.flush();
    this.pending = { mediaId, draft };
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.flush();
    }, AUTOSAVE_DELAY_MS);
  }

  // Queues the pending draft now; resolves when every queued write has ended.
  flush(): Promise<void> {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    const job = this.pending;
    this.pending = null;
    if (job) {
      this.chain = this.chain.then(() =>
        this.deps.save(job.mediaId, job.draft).then(
          () => undefined,
          (error) => this.deps.log?.(`[editor] save_edits for ${job.mediaId} failed: ${String(error)}`),
        ),
      );
    }
    return this.chain;
  }

  get hasPending(): boolean {
    return this.pending !== null;
  }
}

// When the player writes its resume position: at most once every 5 s while playing, and once
// more when the page closes.
import { writeResume } from '../storage';

export const RESUME_WRITE_EVERY_MS = 5000;

export class ResumeWriter {
  private lastWrite = -Infinity;

  constructor(
    private readonly mediaId: string,
    private readonly write: typeof writeResume = writeResume,
  ) {}

  // While playing, on each time update.
  playing(seconds: number, duration: number, now: number = Date.now()): void {
    if (now - this.lastWrite < RESUME_WRITE_EVERY_MS) return;
    this.lastWrite = now;
    this.write(this.mediaId, seconds, duration, now);
  }

  // The page closes (or the clip changes).
  close(seconds: number, duration: number, now: number = Date.now()): void {
    this.lastWrite = now;
    this.write(this.mediaId, seconds, duration, now);
  }
}

// The recording quality choice: the long edge of screen recordings.
import { QUALITIES } from '../views/library/header';

// A stored edge that is not one of the options (written by hand, or by an older version) shows
// as the option closest to it; on a tie the smaller edge wins.
export function nearestQuality(edge: number): number {
  if (!Number.isFinite(edge)) return QUALITIES[1][0];
  let best = QUALITIES[0][0];
  for (const [option] of QUALITIES) {
    if (Math.abs(option - edge) < Math.abs(best - edge)) best = option;
  }
  return best;
}

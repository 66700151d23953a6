import { useEffect, useState } from 'preact/hooks';
import { emit } from '../../ipc';
import { dragRect, type Region, REGION_MIN, regionFractions } from './overlay_rules';

// Drag out the area to record over the whole display; Esc cancels.
export function RegionSelectView({ displayId }: { displayId: number | null }) {
  const [start, setStart] = useState<{ x: number; y: number } | null>(null);
  const [rect, setRect] = useState<Region | null>(null);
  const [tooSmall, setTooSmall] = useState(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      void emit('capture:region-cancelled', {}).finally(() => window.close());
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const finish = (r: Region) => {
    const fractions = regionFractions(r, window.innerWidth, window.innerHeight);
    if (!fractions) {
      // The refused selection goes with its size label; the banner says why.
      setRect(null);
      setTooSmall(true);
      return;
    }
    void emit('capture:region-selected', { displayId, region: fractions }).finally(() => window.close());
  };
  return (
    <main
      class="qo-overlay qo-region"
      onMouseDown={(e) => {
        setStart({ x: e.clientX, y: e.clientY });
        setRect(null);
        setTooSmall(false);
      }}
      onMouseMove={(e) => start && setRect(dragRect(start.x, start.y, e.clientX, e.clientY))}
      onMouseUp={(e) => {
        if (!start) return;
        const r = dragRect(start.x, start.y, e.clientX, e.clientY);
        setStart(null);
        setRect(r);
        finish(r);
      }}
    >
      <p class="qo-region-hint">Drag to select an area{'\u00a0·\u00a0'}Esc to cancel</p>
      {tooSmall && (
        <p class="qo-region-banner">
          ⓘ Selection must be at least {REGION_MIN} × {REGION_MIN}
        </p>
      )}
      {rect && rect.width >= 1 && rect.height >= 1 && (
        <div
          class="qo-region-rect"
          style={{ left: `${rect.x}px`, top: `${rect.y}px`, width: `${rect.width}px`, height: `${rect.height}px` }}
        >
          <span>
            {Math.round(rect.width)} × {Math.round(rect.height)}
          </span>
        </div>
      )}
    </main>
  );
}

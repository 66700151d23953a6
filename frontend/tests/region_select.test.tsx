import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { RegionSelectView } from '../src/views/overlays/region_select_view';
import { mountRoot } from './support/mount_root';

describe('the area selector', () => {
  const root = mountRoot();
  const mouse = (type: string, x: number, y: number) =>
    act(() => {
      root().querySelector('main')!.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, bubbles: true }));
    });

  it.each([
    ['a click without a drag', 100, 100],
    ['a drag too small to record', 180, 140],
  ])('leaves no size label after %s, only the banner', async (_name, x, y) => {
    await act(async () => render(<RegionSelectView displayId={1} />, root()));
    await mouse('mousedown', 100, 100);
    await mouse('mousemove', x, y);
    await mouse('mouseup', x, y);
    expect(root().querySelector('.qo-region-rect')).toBeNull();
    expect(root().querySelector('.qo-region-banner')?.textContent).toContain('Selection must be at least');
  });

  it('labels a drag with its size while it is drawn', async () => {
    await act(async () => render(<RegionSelectView displayId={1} />, root()));
    await mouse('mousedown', 100, 100);
    await mouse('mousemove', 400, 350);
    expect(root().querySelector('.qo-region-rect span')?.textContent).toBe('300 × 250');
  });
});

import { describe, expect, it } from 'vitest';
import { chosenId } from '../src/views/library/drawer';
import { targetText } from '../src/views/overlays/popover_view';

// What the popover's recording screen says for each of capture_status's targets: an area is a
// display target with a region, and windows and cameras are named from the lists it has.
describe('the popover names what is recorded', () => {
  const displays = [
    { displayId: 38, width: 1280, height: 800, primary: true },
    { displayId: 39, width: 1920, height: 1080, primary: false },
  ];
  const windows = [{ windowId: 0, title: 'Notes', appName: 'Editor', bundleId: null }];
  const cameras = [{ cameraId: 'video0', name: 'Built-in camera' }];
  it.each([
    [{ mode: 'display', displayId: 39, region: null }, 'Full screen · Screen 2'],
    [{ mode: 'display', displayId: null }, 'Full screen · Main screen'],
    [{ mode: 'display', displayId: 38, region: { x: 0, y: 0, width: 0.5, height: 0.5 } }, 'Selected area · Screen 1'],
    [{ mode: 'window', windowId: 0 }, 'Editor — Notes'],
    [{ mode: 'window', windowId: 7 }, 'Window'],
    [{ mode: 'camera', cameraId: 'video0' }, 'Camera · Built-in camera'],
    [{ mode: 'audio' }, 'Audio only'],
  ])('%j reads %s', (target, text) => expect(targetText({ target }, displays, windows, cameras)).toBe(text));
});

describe("the drawer's choice of a window", () => {
  it.each([
    ['', null],
    ['0', 0],
    ['41943047', 41943047],
    ['-1', null],
    ['x', null],
  ])('%j is %j', (value, id) => expect(chosenId(value)).toBe(id));
});

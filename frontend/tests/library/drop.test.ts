import { describe, expect, it } from 'vitest';
import { droppedPaths, pathsFromUriList } from '../../src/library/drop';

describe('paths of dropped files', () => {
  it.each([
    ['file:///home/u/clip.mp4', ['/home/u/clip.mp4']],
    ['file:///home/u/My%20Talk%20%C3%BC.mov\r\nfile:///tmp/a.m4a\r\n', ['/home/u/My Talk ü.mov', '/tmp/a.m4a']],
    ['# a comment\nfile://localhost/srv/x.mp4', ['/srv/x.mp4']],
    ['https://example.com/video.mp4', []],
    ['file://otherhost/share/x.mp4', []],
    ['file:///bad%ZZ.mp4\nnot a uri', []],
    ['', []],
  ])('%j → %j', (list, paths) => {
    expect(pathsFromUriList(list)).toEqual(paths);
  });

  it('takes paths from the uri-list and from files that carry one, once each', () => {
    const withPath = Object.assign(new File(['x'], 'b.mp4'), { path: '/home/u/b.mp4' });
    const plain = new File(['x'], 'c.mp4');
    const data = {
      getData: (type: string) => (type === 'text/uri-list' ? 'file:///home/u/a.mp4\nfile:///home/u/b.mp4' : ''),
      files: [withPath, plain] as unknown as FileList,
    };
    expect(droppedPaths(data)).toEqual(['/home/u/a.mp4', '/home/u/b.mp4']);
    expect(droppedPaths(null)).toEqual([]);
  });
});

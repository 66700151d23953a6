// Paths of files handed to the window by a drop or a file dialog. A web view gives pages
// file URIs in the drop's uri-list; some shells also put the path on each File.

export function pathsFromUriList(list: string): string[] {
  const paths: string[] = [];
  for (const raw of list.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    let url: URL;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    if (url.protocol !== 'file:' || (url.host !== '' && url.host !== 'localhost')) continue;
    try {
      paths.push(decodeURIComponent(url.pathname));
    } catch {
      // A malformed escape names no file we could read.
    }
  }
  return paths;
}

export function pathsFromFiles(files: ArrayLike<File> | null | undefined): string[] {
  const paths: string[] = [];
  for (const file of Array.from(files ?? [])) {
    const path = (file as File & { path?: unknown }).path;
    if (typeof path === 'string' && path.startsWith('/')) paths.push(path);
  }
  return paths;
}

export function droppedPaths(data: Pick<DataTransfer, 'getData' | 'files'> | null): string[] {
  if (!data) return [];
  let list = '';
  try {
    list = data.getData('text/uri-list');
  } catch {
    list = '';
  }
  const paths = [...pathsFromUriList(list), ...pathsFromFiles(data.files)];
  return [...new Set(paths)];
}

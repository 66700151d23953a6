import { beforeAll, describe, expect, it } from 'vitest';

// Node's modules without node's type declarations, which this package does not carry.
interface Fs {
  readdirSync(path: string): string[];
  readFileSync(path: string, encoding: 'utf8'): string;
  statSync(path: string): { isDirectory(): boolean; isFile(): boolean };
  existsSync(path: string): boolean;
}
interface Path {
  resolve(...parts: string[]): string;
  join(...parts: string[]): string;
  dirname(path: string): string;
  relative(from: string, to: string): string;
}
let fs: Fs;
let path: Path;
let SRC = '';
beforeAll(async () => {
  const [fsName, pathName, processName] = ['node:fs', 'node:path', 'node:process'];
  fs = (await import(/* @vite-ignore */ fsName)) as Fs;
  path = (await import(/* @vite-ignore */ pathName)) as Path;
  const { cwd } = (await import(/* @vite-ignore */ processName)) as { cwd: () => string };
  SRC = path.resolve(cwd(), 'src');
});

function sources(dir: string): string[] {
  return fs.readdirSync(dir).flatMap((name) => {
    const file = path.join(dir, name);
    if (fs.statSync(file).isDirectory()) return sources(file);
    return /\.tsx?$/.test(name) ? [file] : [];
  });
}

// The modules a file imports from this tree, type-only imports included: a cycle of types is
// still a cycle for whoever reads or tests one of its files alone.
function imports(file: string): string[] {
  const text = fs.readFileSync(file, 'utf8');
  const found: string[] = [];
  for (const match of text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^'"]*?from\s*['"](\.[^'"]+)['"]/g)) {
    const base = path.resolve(path.dirname(file), match[1]);
    const hit = [base, `${base}.ts`, `${base}.tsx`, path.join(base, 'index.ts')].find((p) => fs.existsSync(p) && fs.statSync(p).isFile());
    if (hit) found.push(hit);
  }
  return found;
}

// Groups of modules that import each other in a circle (strongly connected components).
function cycles(files: string[]): string[][] {
  const graph = new Map(files.map((f) => [f, imports(f)]));
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const groups: string[][] = [];
  let next = 0;
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) === index.get(v)) {
      const group: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        group.push(path.relative(SRC, w));
      } while (w !== v);
      if (group.length > 1) groups.push(group.sort());
    }
  };
  for (const f of files) if (!index.has(f)) visit(f);
  return groups;
}

describe('the page modules', () => {
  it('import each other in no circle, so each can be read and tested alone', () => {
    expect(cycles(sources(SRC))).toEqual([]);
  });
});

// A back end in memory that answers the library commands like the real one: pages newest
// first with the (createdAt, id) cursor, counts, trash, and the tags of a fresh library as the
// real list_tags answered them (recorded/, checked against the real reply by the native tag
// command tests). Calls are recorded, and a command can be held so a test decides when (and in
// which order) answers arrive.
import type { MediaItem, ShareInfo, Tag } from '../../src/library/types';
import recordedTags from './recorded/list_tags.json';

export function makeItem(n: number, patch: Partial<MediaItem> = {}): MediaItem {
  const minute = String(n % 60).padStart(2, '0');
  const hour = String(Math.floor(n / 60) % 24).padStart(2, '0');
  return {
    id: `m${String(n).padStart(3, '0')}`,
    sha256: `sha${n}`,
    relPath: `Recording ${n}.mp4`,
    kind: 'video',
    mime: 'video/mp4',
    sizeBytes: 1000 + n,
    durationMs: 60_000,
    width: 1920,
    height: 1080,
    title: `Recording ${n}`,
    source: 'capture',
    thumbPath: null,
    sharerName: null,
    sharedFromUrl: null,
    remotePlayback: false,
    mediaMissing: false,
    speakerNamesJson: null,
    tagIds: [],
    createdAt: `2024-05-01 ${hour}:${minute}:00`,
    updatedAt: `2024-05-01 ${hour}:${minute}:00`,
    ...patch,
  };
}

interface Held {
  cmd: string;
  args: Record<string, unknown>;
  release: () => void;
  fail: (error: string) => void;
}

export class FakeBackEnd {
  items: MediaItem[] = [];
  trashed: MediaItem[] = [];
  shares: ShareInfo[] = [];
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  // Commands answered with this error text.
  failing = new Map<string, string>();
  // Commands whose answers wait for release().
  holding = new Set<string>();
  held: Held[] = [];
  handlers = new Map<string, (args: Record<string, unknown>) => unknown>();

  constructor(count = 0, patch: (n: number) => Partial<MediaItem> = () => ({})) {
    for (let n = 1; n <= count; n++) this.items.push(makeItem(n, patch(n)));
  }

  private sorted(): MediaItem[] {
    return [...this.items].sort((a, b) =>
      a.createdAt === b.createdAt ? (a.id < b.id ? 1 : -1) : a.createdAt < b.createdAt ? 1 : -1,
    );
  }

  answer(cmd: string, args: Record<string, unknown>): unknown {
    const custom = this.handlers.get(cmd);
    if (custom) return custom(args);
    switch (cmd) {
      case 'list_media_page': {
        const limit = Number(args.limit) === 0 ? 1 : Math.min(Number(args.limit), 500);
        let rows = this.sorted();
        if (typeof args.beforeCreatedAt === 'string' && typeof args.beforeId === 'string') {
          const at = args.beforeCreatedAt;
          const id = args.beforeId;
          rows = rows.filter((r) => r.createdAt < at || (r.createdAt === at && r.id < id));
        }
        return rows.slice(0, limit).map((r) => ({ ...r, tagIds: [...r.tagIds] }));
      }
      case 'list_media':
        return this.sorted();
      case 'media_count':
        return this.items.length;
      case 'trash_count':
        return this.trashed.length;
      case 'list_trashed':
        return this.trashed;
      case 'list_tags':
        return recordedTags.map((tag): Tag => ({ ...tag }));
      case 'list_shares':
        return this.shares.map((share) => ({ ...share }));
      case 'note_counts':
      case 'devtools_present_media_ids':
      case 'list_url_imports':
        return [];
      case 'trash_media': {
        const at = this.items.findIndex((i) => i.id === args.id);
        if (at < 0) throw `media item ${String(args.id)} not found`;
        this.trashed.unshift(...this.items.splice(at, 1));
        return null;
      }
      case 'restore_media': {
        const at = this.trashed.findIndex((i) => i.id === args.id);
        if (at < 0) throw `trashed media item ${String(args.id)} not found`;
        this.items.push(...this.trashed.splice(at, 1));
        return null;
      }
      case 'rename_media': {
        const item = this.items.find((i) => i.id === args.id);
        if (!item) throw `media item ${String(args.id)} not found`;
        item.title = String(args.title);
        return { ...item };
      }
      default:
        throw `Command ${cmd} not found`;
    }
  }

  invoke = <T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    this.calls.push({ cmd, args });
    const settle = () => {
      const error = this.failing.get(cmd);
      if (error !== undefined) return Promise.reject(error);
      try {
        return Promise.resolve(this.answer(cmd, args) as T);
      } catch (thrown) {
        return Promise.reject(thrown);
      }
    };
    if (!this.holding.has(cmd)) return settle();
    return new Promise<T>((resolve, reject) => {
      this.held.push({
        cmd,
        args,
        release: () => settle().then(resolve, reject),
        fail: (error) => reject(error),
      });
    });
  };

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

// Lets every pending promise callback run.
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

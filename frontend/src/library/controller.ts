// What the main window does: the library refresh, paging, search, filters and the actions
// of the cards and the trash. Views call these; the back end is reached through `invoke`.
import { errorText, isQuitting, isSharingNotConfigured } from '../errors';
import { readTranscript } from '../clip/transcript';
import { clipReference } from '../format';
import type { ArgsParam, BareCommand, ReplyOf } from '../ipc';
import type { InvokeName } from '../ipc_contract';
import { createToaster, type Toaster, type ToastAction } from '../toast';
import { applyFilters, filtersActive, type Filters } from './filters';
import { appendPage, keepIdentity, loadAll, mergeRefreshed, nextPageArgs, refreshArgs, type PageArgs } from './paging';
import { createSearch, SEARCH_LIMIT, type Search } from './search';
import { singleFlight } from './single_flight';
import { initialState, type AppState, type Confirmation, type Nav } from './state';
import { createStore, type Store } from './store';
import {
  itemTitle,
  SYSTEM_SHARED_TAG_ID,
  type MediaItem,
  type SearchHit,
  type ShareInfo,
} from './types';

export type Invoke = <C extends InvokeName>(cmd: C, ...args: ArgsParam<C>) => Promise<ReplyOf<C>>;

export interface ControllerDeps {
  invoke: Invoke;
  copyText?: (text: string) => Promise<void>;
  toaster?: (onChange: Parameters<typeof createToaster>[0]) => Toaster;
}

function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

async function copyWithPage(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Fall through to the selection copy, which works without clipboard permission.
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw 'The clipboard is not available';
}

// The transcript's text, a line per segment: get_transcript answers the segments as stored JSON
// text (`segmentsJson`); a row without readable segments gives its whole text.
export function transcriptText(transcript: ReplyOf<'get_transcript'>): string {
  const row = readTranscript(transcript);
  if (!row) return '';
  if (row.segments.length > 0) return row.segments.map((segment) => segment.text).join('\n');
  return row.text.trim();
}

function annotationLines(contentJson: unknown): string[] {
  if (typeof contentJson !== 'string') return [];
  let content: unknown;
  try {
    content = JSON.parse(contentJson);
  } catch {
    return contentJson.trim() === '' ? [] : [contentJson.trim()];
  }
  const textOf = (value: unknown): string | null => {
    if (typeof value === 'string') return value;
    if (value && typeof value === 'object') {
      const v = value as Record<string, unknown>;
      for (const key of ['text', 'title', 'summary', 'tldr', 'content']) {
        if (typeof v[key] === 'string') return v[key] as string;
      }
    }
    return null;
  };
  if (Array.isArray(content)) {
    return content.map(textOf).filter((line): line is string => !!line).map((line) => `- ${line}`);
  }
  if (content && typeof content === 'object') {
    const c = content as Record<string, unknown>;
    for (const key of ['items', 'chapters', 'tasks']) {
      if (Array.isArray(c[key])) return annotationLines(JSON.stringify(c[key]));
    }
  }
  const single = textOf(content);
  return single ? [single] : [];
}

const CONTENT_SECTIONS: readonly [string, string][] = [
  ['summary', 'TL;DR'],
  ['chapters', 'Chapters'],
  ['tasks', 'Tasks'],
];

export function contentMarkdown(
  title: string,
  transcript: string,
  annotations: readonly { kind?: unknown; contentJson?: unknown }[],
): string {
  const parts = [`# ${title}`];
  for (const [kind, heading] of CONTENT_SECTIONS) {
    const lines = annotations.filter((a) => a.kind === kind).flatMap((a) => annotationLines(a.contentJson));
    if (lines.length > 0) parts.push(`## ${heading}\n\n${lines.join('\n')}`);
  }
  if (transcript !== '') parts.push(`## Transcript\n\n${transcript}`);
  return parts.join('\n\n');
}

export class LibraryController {
  readonly store: Store<AppState>;
  readonly toaster: Toaster;
  readonly search: Search;
  readonly refresh: () => Promise<void>;
  private readonly invoke: Invoke;
  private readonly copyText: (text: string) => Promise<void>;

  constructor(deps: ControllerDeps) {
    this.invoke = deps.invoke;
    this.copyText = deps.copyText ?? copyWithPage;
    this.store = createStore(initialState());
    const makeToaster = deps.toaster ?? createToaster;
    this.toaster = makeToaster((toast) => this.store.set({ toast }));
    this.refresh = singleFlight(() => this.runRefresh());
    this.search = createSearch({
      run: (query) => this.invoke('search_media', { query, limit: SEARCH_LIMIT }),
      apply: (hits) => this.store.set({ hits }),
      fail: (error) => this.toast(`Search error: ${errorText(error)}`),
    });
  }

  get state(): AppState {
    return this.store.get();
  }

  // A command call for views that handle the answer themselves.
  call<C extends InvokeName>(cmd: C, ...args: ArgsParam<C>): Promise<ReplyOf<C>> {
    return this.invoke(cmd, ...args);
  }

  // The whole library, for the palette.
  listAll(): Promise<MediaItem[]> {
    return this.invoke('list_media').then((items) => (Array.isArray(items) ? items : []));
  }

  // Rebuilds the library from what can be read out of the damaged database; the app then starts
  // again on the rebuilt one, which tells what it recovered. The reply itself may be lost to that
  // restart, so only a refusal the back end gave is called a failure.
  async repairDatabase(): Promise<void> {
    if (this.state.repairing) return;
    this.store.set({ repairing: true });
    try {
      const done = await this.invoke('repair_database');
      const lost =
        done.unreadableParts > 0
          ? `; ${done.unreadableParts} damaged part${done.unreadableParts === 1 ? '' : 's'} could not be read`
          : '';
      this.toast(`Recovered ${done.items} item${done.items === 1 ? '' : 's'}${lost}. Restarting…`);
    } catch (error) {
      if (isQuitting(error)) return;
      this.store.set({ repairing: false });
      this.toast(`Repair failed: ${errorText(error)}`);
    }
  }

  dismissRepaired(): void {
    this.store.set({ databaseRepaired: null });
  }

  toast(message: string, action?: ToastAction): void {
    this.toaster.show(message, action);
  }

  dismissRecordingProblem(id: number): void {
    this.store.set((s) => ({ recordingProblems: s.recordingProblems.filter((p) => p.id !== id) }));
  }

  // The active link imports shown above the library; a failing read keeps the last list.
  async reloadUrlImports(): Promise<void> {
    try {
      const jobs = await this.invoke('list_url_imports');
      this.store.set({ urlImports: Array.isArray(jobs) ? jobs : [] });
    } catch {
      // A background list keeps its last state.
    }
  }

  // Filtering happens in the window, so the Shared view and any filter need every item.
  wantsWholeLibrary(state: AppState = this.state): boolean {
    return state.nav === 'shared' || filtersActive(state.filters);
  }

  private async runRefresh(): Promise<void> {
    const state = this.state;
    const whole = this.wantsWholeLibrary(state);
    const limit = refreshArgs(state.items.length).limit;
    const page = (args: PageArgs) => this.invoke('list_media_page', { ...args });
    // Side lists fail on their own: each keeps its last value, the list still loads.
    const side = <C extends BareCommand>(cmd: C, apply: (value: ReplyOf<C>) => Partial<AppState>) =>
      this.invoke<C>(cmd, ...([] as unknown as ArgsParam<C>)).then(
        (value) => apply(value),
        () => ({}) as Partial<AppState>,
      );
    const sides = Promise.all([
      side('trash_count', (n) => ({ trashTotal: Number(n) || 0 })),
      side('list_shares', (list) => ({ shares: indexShares(list) })),
      side('note_counts', (pairs) => ({ noteCounts: indexCounts(pairs) })),
      side('devtools_present_media_ids', (ids) => ({ devtoolsIds: Array.isArray(ids) ? ids : [] })),
      side('list_tags', (tags) => ({
        tags: Array.isArray(tags) ? tags.filter((tag) => tag.id !== SYSTEM_SHARED_TAG_ID) : [],
      })),
      state.nav === 'trash'
        ? this.invoke('list_trashed').then(
            (trashed) => ({ trashed: Array.isArray(trashed) ? trashed : [] }),
            (error) => {
              this.toast(`Library error: ${errorText(error)}`);
              return {} as Partial<AppState>;
            },
          )
        : Promise.resolve({} as Partial<AppState>),
    ]);
    try {
      let items: MediaItem[];
      let total: number;
      if (whole) {
        total = Number(await this.invoke('media_count')) || 0;
        items = keepIdentity(this.state.items, await loadAll(total, page));
      } else {
        const [fresh, count] = await Promise.all([page({ limit }), this.invoke('media_count')]);
        total = Number(count) || 0;
        items = mergeRefreshed(this.state.items, fresh, limit);
      }
      this.store.set({ items, mediaTotal: total, loaded: true, libraryError: null });
    } catch (error) {
      // The list stays as it was.
      this.store.set({ loaded: true, libraryError: errorText(error) });
      this.toast(`Library error: ${errorText(error)}`);
    }
    const patches = await sides;
    this.store.set(Object.assign({}, ...patches));
    await this.search.rerun();
  }

  canLoadMore(state: AppState = this.state): boolean {
    return (
      state.nav === 'library' &&
      !filtersActive(state.filters) &&
      state.query.trim() === '' &&
      state.items.length < state.mediaTotal
    );
  }

  async loadMore(): Promise<void> {
    if (this.state.loadingMore || !this.canLoadMore()) return;
    this.store.set({ loadingMore: true });
    try {
      const page = await this.invoke('list_media_page', { ...nextPageArgs(this.state.items) });
      this.store.set((s) => ({ items: appendPage(s.items, Array.isArray(page) ? page : []) }));
    } catch (error) {
      this.toast(`Library error: ${errorText(error)}`);
    } finally {
      this.store.set({ loadingMore: false });
    }
  }

  setQuery(query: string): void {
    this.store.set({ query });
    this.search.setQuery(query);
  }

  setFilters(patch: Partial<Filters>): void {
    const before = this.wantsWholeLibrary();
    this.store.set((s) => ({ filters: { ...s.filters, ...patch } }));
    if (!before && this.wantsWholeLibrary()) void this.refresh();
  }

  navigate(nav: Nav): void {
    this.store.set({ nav, detailId: null, editorId: null, menu: null, renamingId: null });
    if (nav === 'trash' || (nav === 'shared' && this.state.items.length < this.state.mediaTotal)) void this.refresh();
  }

  // The items the current view lists, after search and filters.
  visibleItems(state: AppState = this.state, now: number = Date.now()): MediaItem[] {
    let items: MediaItem[] = state.hits ? uniqueHitItems(state.hits) : state.items;
    if (state.nav === 'shared') items = items.filter((item) => state.shares[item.id] !== undefined);
    return applyFilters(items, state.filters, now);
  }

  item(id: string): MediaItem | undefined {
    const s = this.state;
    return s.items.find((i) => i.id === id) ?? s.hits?.find((h) => h.item.id === id)?.item ?? s.trashed.find((i) => i.id === id);
  }

  ask(confirmation: Confirmation): void {
    this.store.set({ confirm: confirmation, menu: null });
  }

  async confirmAction(): Promise<void> {
    const confirmation = this.state.confirm;
    this.store.set({ confirm: null });
    await confirmation?.run();
  }

  // Card actions.

  trash(id: string): void {
    const title = itemTitle(this.item(id) ?? { title: null, relPath: '' });
    this.ask({
      title: 'Move to trash?',
      description: `“${title}” moves to the trash. You can restore it from there.`,
      actionLabel: 'Move to trash',
      danger: true,
      run: async () => {
        try {
          await this.invoke('trash_media', { id });
          this.store.set((s) => ({ items: s.items.filter((i) => i.id !== id), mediaTotal: Math.max(0, s.mediaTotal - 1) }));
          this.toast('Recording moved to trash');
          void this.refresh();
        } catch (error) {
          this.toast(`Couldn't move to trash: ${errorText(error)}`);
        }
      },
    });
  }

  async restore(id: string): Promise<void> {
    try {
      await this.invoke('restore_media', { id });
      this.store.set((s) => ({ trashed: s.trashed.filter((i) => i.id !== id) }));
      this.toast('Recording restored');
      void this.refresh();
    } catch (error) {
      this.toast(`Restore failed: ${errorText(error)}`);
    }
  }

  deleteForever(id: string): void {
    const title = itemTitle(this.item(id) ?? { title: null, relPath: '' });
    this.ask({
      title: 'Delete forever?',
      description: `“${title}” and its file are deleted. This cannot be undone.`,
      actionLabel: 'Delete forever',
      danger: true,
      run: async () => {
        try {
          await this.invoke('delete_media_forever', { id });
          this.store.set((s) => ({ trashed: s.trashed.filter((i) => i.id !== id) }));
          this.toast('Deleted forever');
          void this.refresh();
        } catch (error) {
          this.toast(`Delete failed: ${errorText(error)}`);
        }
      },
    });
  }

  emptyTrash(): void {
    const count = this.state.trashTotal;
    this.ask({
      title: 'Empty the trash?',
      description: `${plural(count, 'item')} and their files are deleted. This cannot be undone.`,
      actionLabel: 'Empty trash',
      danger: true,
      run: async () => {
        try {
          const result = await this.invoke('empty_trash');
          const deleted = Number(result?.deleted) || 0;
          // The back end lists each item it could not delete, with its error.
          const failed = Array.isArray(result?.failed) ? result.failed.length : 0;
          this.toast(failed > 0 ? `Deleted ${deleted}, ${failed} failed` : `Trash emptied (${deleted} deleted)`);
          void this.refresh();
        } catch (error) {
          this.toast(`Couldn't empty the trash: ${errorText(error)}`);
        }
      },
    });
  }

  async rename(id: string, title: string): Promise<boolean> {
    const trimmed = title.trim();
    this.store.set({ renamingId: null });
    const current = this.item(id);
    if (trimmed === '' || (current && trimmed === (current.title ?? ''))) return false;
    try {
      const updated = await this.invoke('rename_media', { id, title: trimmed });
      if (updated && typeof updated === 'object') {
        this.store.set((s) => ({ items: s.items.map((i) => (i.id === id ? updated : i)) }));
      }
      void this.refresh();
      return true;
    } catch (error) {
      this.toast(`Rename failed: ${errorText(error)}`);
      return false;
    }
  }

  async reveal(id: string): Promise<void> {
    try {
      await this.invoke('reveal_media', { id });
    } catch (error) {
      this.toast(errorText(error));
    }
  }

  async exportDevtoolsLog(id: string): Promise<void> {
    try {
      const path = await this.invoke('export_devtools_log', { mediaId: id });
      this.toast(`Exported to ${path}`);
    } catch (error) {
      this.toast(`Export failed: ${errorText(error)}`);
    }
  }

  // Copies a text for the user and says so, or why it could not.
  async copy(text: string, done: string): Promise<void> {
    try {
      await this.copyText(text);
      this.toast(done);
    } catch (error) {
      this.toast(`Couldn't copy: ${errorText(error)}`);
    }
  }

  copyId(id: string): Promise<void> {
    return this.copy(clipReference(id), 'ID copied');
  }

  async copyTranscript(id: string): Promise<void> {
    let text: string;
    try {
      text = transcriptText(await this.invoke('get_transcript', { mediaId: id }));
    } catch (error) {
      this.toast(`Couldn't read the transcript: ${errorText(error)}`);
      return;
    }
    if (text === '') {
      this.toast('No transcript to copy yet');
      return;
    }
    await this.copy(text, 'Transcript copied');
  }

  async copyContent(id: string): Promise<void> {
    const item = this.item(id);
    let transcript = '';
    let annotations: { kind?: unknown; contentJson?: unknown }[] = [];
    try {
      const [t, a] = await Promise.all([
        this.invoke('get_transcript', { mediaId: id }).catch(() => null),
        this.invoke('list_annotations', { mediaId: id, kind: null }),
      ]);
      transcript = transcriptText(t);
      annotations = Array.isArray(a) ? a : [];
    } catch (error) {
      this.toast(`Couldn't read the content: ${errorText(error)}`);
      return;
    }
    const title = item ? itemTitle(item) : id;
    await this.copy(contentMarkdown(title, transcript, annotations), 'Content copied');
  }

  async share(id: string): Promise<void> {
    let info: ShareInfo | null;
    try {
      info = await this.invoke('share_media', { id, ttlDays: 0 });
    } catch (error) {
      if (isSharingNotConfigured(error)) {
        // The share runs once the onboarding has set sharing up.
        this.store.set((s) => ({
          onboarding: 'needed',
          onboardingAt: 'sharing',
          pendingShare: id,
          menu: null,
          onboardingDetour: s.onboarding !== 'needed',
        }));
        return;
      }
      this.toast(`Share failed: ${errorText(error)}`);
      return;
    }
    void this.refresh();
    const url = info?.pageUrl ?? info?.url ?? null;
    if (!url) {
      this.toast('Sharing started, but no link came back — try again');
      return;
    }
    try {
      await this.copyText(url);
      this.toast(info?.state === 'synced' ? 'Share page copied' : 'Share page copied — live in ~20s');
    } catch {
      this.toast(url);
    }
  }

  async copyShareLink(id: string): Promise<void> {
    const share = this.state.shares[id];
    const url = share?.pageUrl ?? share?.url;
    if (!url) return this.share(id);
    try {
      await this.copyText(url);
      this.toast('Share page copied');
    } catch {
      this.toast(url);
    }
  }

  stopSharing(id: string): void {
    this.ask({
      title: 'Stop sharing?',
      description: 'The share link stops working for everyone who has it.',
      actionLabel: 'Stop sharing',
      danger: true,
      run: async () => {
        try {
          // An item whose only copy is in the bucket comes home before the bucket copy goes.
          if (this.item(id)?.remotePlayback) await this.invoke('fetch_shared_bytes', { id });
          await this.invoke('revoke_share', { id });
          this.toast('Sharing stopped');
          void this.refresh();
        } catch (error) {
          this.toast(`Stop sharing failed: ${errorText(error)}`);
        }
      },
    });
  }

  // The local file goes; the item plays from its share link from then on.
  async offload(id: string): Promise<void> {
    try {
      await this.invoke('offload_media', { id });
      this.toast('Disk space freed — the recording now plays from its link');
      void this.refresh();
    } catch (error) {
      this.toast(`Couldn't free up disk space: ${errorText(error)}`);
    }
  }

  // An item that plays from a link gets its file back in the library folder.
  async keepLocal(id: string): Promise<void> {
    try {
      await this.invoke('fetch_shared_bytes', { id });
      this.toast('Kept a copy in the library');
      void this.refresh();
    } catch (error) {
      this.toast(`Couldn't download the recording: ${errorText(error)}`);
    }
  }

  async setTag(mediaId: string, tagId: string, on: boolean): Promise<void> {
    try {
      if (on) await this.invoke('add_tag_to_media', { mediaIds: [mediaId], tagId });
      else await this.invoke('remove_tag_from_media', { mediaId, tagId });
      this.store.set((s) => ({
        items: s.items.map((i) =>
          i.id !== mediaId
            ? i
            : { ...i, tagIds: on ? [...new Set([...i.tagIds, tagId])] : i.tagIds.filter((t) => t !== tagId) },
        ),
      }));
      void this.refresh();
    } catch (error) {
      this.toast(`Tag failed: ${errorText(error)}`);
    }
  }

  async createTag(mediaId: string, name: string, color: string): Promise<void> {
    const trimmed = name.trim();
    if (trimmed === '') return;
    try {
      const tag = await this.invoke('create_tag', { name: trimmed, color });
      if (tag?.id) await this.setTag(mediaId, tag.id, true);
    } catch (error) {
      this.toast(`Tag failed: ${errorText(error)}`);
    }
  }

  // Renames and recolours a tag; false when it was refused (the toast says why).
  async updateTag(id: string, name: string, color: string): Promise<boolean> {
    const trimmed = name.trim();
    if (trimmed === '') return false;
    try {
      const tag = await this.invoke('update_tag', { id, name: trimmed, color });
      this.store.set((s) => ({ tags: s.tags.map((t) => (t.id === id ? { ...t, ...tag } : t)) }));
      void this.refresh();
      return true;
    } catch (error) {
      this.toast(`Tag failed: ${errorText(error)}`);
      return false;
    }
  }

  // Asks first, naming how many items carry the tag; the items stay, only the tag goes.
  deleteTag(id: string): void {
    const tag = this.state.tags.find((t) => t.id === id);
    if (!tag) return;
    const count = tag.videoCount;
    this.ask({
      title: `Delete the tag “${tag.name}”?`,
      description:
        count > 0
          ? `${plural(count, 'item')} ${count === 1 ? 'carries' : 'carry'} it. ${count === 1 ? 'It stays' : 'They stay'} in the library without it.`
          : 'No item carries it.',
      actionLabel: 'Delete tag',
      danger: true,
      run: async () => {
        try {
          await this.invoke('delete_tag', { id });
        } catch (error) {
          this.toast(`Couldn't delete the tag: ${errorText(error)}`);
          return;
        }
        this.store.set((s) => ({
          tags: s.tags.filter((t) => t.id !== id),
          items: s.items.map((i) => (i.tagIds.includes(id) ? { ...i, tagIds: i.tagIds.filter((t) => t !== id) } : i)),
          filters: s.filters.tags.includes(id) ? { ...s.filters, tags: s.filters.tags.filter((t) => t !== id) } : s.filters,
        }));
        this.toast(`Deleted the tag “${tag.name}”`);
        void this.refresh();
      },
    });
  }

  // Files dropped on the window or picked in the file dialog.
  async importPaths(paths: readonly string[]): Promise<void> {
    if (paths.length === 0) return;
    this.toast(`Importing ${plural(paths.length, 'file')}…`);
    try {
      const imported = await this.invoke('import_media', { paths: [...paths] });
      await this.refresh();
      this.toast(`Imported ${Array.isArray(imported) ? imported.length : paths.length}`);
    } catch (error) {
      this.toast(`Import failed: ${errorText(error)}`);
    }
  }

  openClip(mediaId: string, atMs: number | null = null): void {
    this.store.set({ detailId: mediaId, detailAtMs: atMs, editorId: null, menu: null, palette: false, nav: this.state.nav === 'settings' ? 'library' : this.state.nav });
  }

  closeClip(): void {
    this.store.set({ detailId: null, detailAtMs: null, editorId: null });
  }

  openEditor(mediaId: string): void {
    this.store.set({ detailId: mediaId, editorId: mediaId, menu: null, palette: false });
  }

  // Back to the clip page of the item the editor showed.
  closeEditor(): void {
    this.store.set({ editorId: null });
  }
}

function indexShares(list: unknown): Record<string, ShareInfo> {
  const shares: Record<string, ShareInfo> = {};
  if (!Array.isArray(list)) return shares;
  for (const entry of list) {
    if (entry && typeof entry === 'object' && typeof (entry as ShareInfo).id === 'string') {
      shares[(entry as ShareInfo).id] = entry as ShareInfo;
    }
  }
  return shares;
}

function indexCounts(pairs: unknown): Record<string, number> {
  const counts: Record<string, number> = {};
  if (!Array.isArray(pairs)) return counts;
  for (const pair of pairs) {
    if (Array.isArray(pair) && typeof pair[0] === 'string' && typeof pair[1] === 'number') counts[pair[0]] = pair[1];
  }
  return counts;
}

// One entry per item: a search may hit an item in its title and in its transcript.
function uniqueHitItems(hits: readonly SearchHit[]): MediaItem[] {
  const seen = new Set<string>();
  const items: MediaItem[] = [];
  for (const hit of hits) {
    if (!hit?.item || seen.has(hit.item.id)) continue;
    seen.add(hit.item.id);
    items.push(hit.item);
  }
  return items;
}

// The back end's section tables for the drafts these tests use, as the real edit_sections
// answered them over a 10 s clip (recorded/, checked against the real replies by the native
// edit section tests). A draft without a recording fails loudly: record its reply there.
import type { ClipEdits, SectionTable } from '../../src/editor/draft';
import recorded from './recorded/edit_sections.json';

type Recorded = { edits: Pick<ClipEdits, 'cuts' | 'deleted' | 'trim'>; reply: SectionTable };

function keyOf(edits: Partial<ClipEdits>): string {
  return JSON.stringify({ cuts: edits.cuts ?? [], deleted: edits.deleted ?? [], trim: edits.trim ?? { l: 0, r: 1 } });
}

const tables = new Map((recorded as unknown as Recorded[]).map((r) => [keyOf(r.edits), r.reply]));

export async function recordedSections(edits: Partial<ClipEdits>): Promise<SectionTable> {
  const table = tables.get(keyOf(edits));
  if (!table) throw new Error(`no recorded edit_sections reply for ${keyOf(edits)}`);
  return structuredClone(table);
}

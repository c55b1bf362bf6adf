// The field draws each issue or pull-request reference as a chip: a layer
// under the text field mirrors its text, and the references there get a
// chip's background. A picked reference's title, when it still follows the
// identifier, belongs to the chip.

import { issueRefs } from "./hash";

export interface FieldPiece {
  text: string;
  // The identifier of the reference this piece draws, if any.
  chip?: string;
}

// `typing` is the start of the "#" token under the caret (its menu is open,
// so it is not a reference yet).
export function fieldPieces(text: string, titles: ReadonlyMap<string, string>, typing: number | null): FieldPiece[] {
  const out: FieldPiece[] = [];
  let at = 0;
  for (const r of issueRefs(text)) {
    // Not a reference while typed on: "#ENG-12a" is not "#ENG-12".
    if (r.start === typing || r.start < at || /\w/.test(text[r.end] ?? "")) continue;
    let end = r.end;
    const title = titles.get(r.id.toLowerCase());
    if (title && text.startsWith(` ${title}`, end)) end += title.length + 1;
    if (r.start > at) out.push({ text: text.slice(at, r.start) });
    out.push({ text: text.slice(r.start, end), chip: r.id });
    at = end;
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at) });
  return out;
}

export function hasChips(pieces: FieldPiece[]): boolean {
  return pieces.some((p) => p.chip !== undefined);
}

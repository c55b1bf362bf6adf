// Long documents render a few blocks at a time: the text is cut before each
// ATX heading outside fenced code. A text that one cut could change the
// meaning of (front matter, link-reference definitions, raw HTML lines) is
// kept whole.
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const HEADING = /^ {0,3}#{1,6}(\s|$)/;
const REF_DEF = /^ {0,3}\[[^\]]+\]:\s*\S/;
const HTML_LINE = /^<\/?[A-Za-z]/;

export function splitBlocks(text: string): string[] {
  const lines = text.split("\n");
  if (lines[0]?.trimEnd() === "---") return [text];
  const starts: number[] = [0];
  let fence: string | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const f = FENCE.exec(line);
    if (fence) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length && line.trim() === f[1]) fence = null;
      continue;
    }
    if (f) {
      fence = f[1];
      continue;
    }
    if (REF_DEF.test(line) || HTML_LINE.test(line)) return [text];
    if (HEADING.test(line) && i > 0) starts.push(i);
  }
  const blocks = starts.map((s, n) => lines.slice(s, starts[n + 1] ?? lines.length).join("\n"));
  return blocks.filter((b, n) => n === 0 || b !== "");
}

// The first blocks at once, then this many more each task turn.
export const BLOCK_STEP = 2;

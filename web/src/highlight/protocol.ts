// Messages between the page and the highlighter's worker. A token travels
// as [text, colour, font style].
export type WireToken = [string, string | undefined, number | undefined];

export interface TokenizeAsk {
  kind: "tokenize";
  id: number;
  text: string;
  lang: string;
  // The theme the tokens are coloured with, and the pair to load.
  theme: string;
  themes: string[];
}
export interface CancelAsk {
  kind: "cancel";
  id: number;
}
export type Ask = TokenizeAsk | CancelAsk;

export type Answer =
  { id: number; kind: "chunk"; from: number; lines: WireToken[][] } | { id: number; kind: "done" } | { id: number; kind: "failed"; error: string };

// Lines per chunk: each carries the grammar state on to the next.
export const CHUNK_LINES = 400;

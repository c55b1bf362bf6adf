// Highlighted code blocks of the Markdown view, kept per theme pair: the
// entry stored first goes once a pair holds more than BLOCKS_KEPT (reading
// one does not make it newer).
import type { LineTokens } from "./useHighlight";

export const BLOCKS_KEPT = 500;

export function createBlockCache(kept = BLOCKS_KEPT) {
  const pairs = new Map<string, Map<string, LineTokens[]>>();
  return {
    get(pair: string, key: string): LineTokens[] | undefined {
      return pairs.get(pair)?.get(key);
    },
    set(pair: string, key: string, lines: LineTokens[]) {
      let m = pairs.get(pair);
      if (!m) pairs.set(pair, (m = new Map()));
      m.delete(key);
      m.set(key, lines);
      while (m.size > kept) m.delete(m.keys().next().value as string);
    },
    size(pair: string): number {
      return pairs.get(pair)?.size ?? 0;
    },
  };
}

export const blockCache = createBlockCache();

// A text's tokens as the highlighter colours them, line by line; lines show
// plain until their tokens arrive.
import { useEffect, useMemo, useState } from "react";
import { PREFS, useStore, prefStore } from "../prefs";
import { effectiveCodeTheme, themeController } from "../theme";
import { languageOf, tokenize } from "./highlighter";
import type { WireToken } from "./protocol";

export interface Token {
  content: string;
  color?: string;
  // 1 italic, 2 bold, 4 underline (the highlighter's flags).
  fontStyle?: number;
}
export type LineTokens = Token[];

export interface Highlighted {
  ready: boolean;
  // Every line has its tokens.
  done: boolean;
  // The highlighter gave up on this text (no worker, theme or language).
  failed: boolean;
  line(index: number): LineTokens | undefined;
}

const PLAIN: Highlighted = { ready: false, done: false, failed: false, line: () => undefined };
const FAILED: Highlighted = { ...PLAIN, failed: true };

const toTokens = (wire: WireToken[]): LineTokens => wire.map(([content, color, fontStyle]) => ({ content, color, fontStyle }));

// The code theme in use: the pair and the one of the resolved mode.
export function useCodeTheme(): { theme: string; themes: string[] } {
  const state = useStore(themeController());
  const stored = useStore(prefStore(PREFS.codeTheme));
  const pair = effectiveCodeTheme(stored, state.theme);
  return { theme: state.resolved === "dark" ? pair.dark : pair.light, themes: [pair.light, pair.dark] };
}

export function useHighlight(path: string, text: string): Highlighted {
  const { theme, themes } = useCodeTheme();
  const lang = useMemo(() => languageOf(path), [path]);
  const [state, setState] = useState<Highlighted>(PLAIN);
  const pairKey = themes.join(" ");
  useEffect(() => {
    setState(lang && !theme ? FAILED : PLAIN);
    if (!lang || !theme) return;
    const lines: (LineTokens | undefined)[] = [];
    let frame = 0;
    const publish = (done = false) => {
      frame = 0;
      const snapshot = lines;
      setState({ ready: true, done, failed: false, line: (i) => snapshot[i] });
    };
    const cancel = tokenize({
      text,
      lang,
      theme,
      themes,
      chunk: (from, got) => {
        for (let i = 0; i < got.length; i++) lines[from + i] = toTokens(got[i]);
        if (!frame) frame = requestAnimationFrame(() => publish());
      },
      end: (ok) => {
        if (!ok) {
          if (frame) cancelAnimationFrame(frame);
          frame = 0;
          setState(FAILED);
          return;
        }
        if (frame) cancelAnimationFrame(frame);
        publish(true);
      },
    });
    return () => {
      cancel();
      if (frame) cancelAnimationFrame(frame);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the themes' names, not by each new array of them
  }, [text, lang, theme, pairKey]);
  return state;
}

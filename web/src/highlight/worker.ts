// The highlighter's worker: TextMate grammars with the JavaScript pattern
// engine (no WebAssembly, no eval), each grammar and theme loaded on first
// use; a text is tokenised in chunks that carry the grammar state, so a
// newer ask or a cancel gets in between.
import { createHighlighterCore, type HighlighterCore } from "shiki/core";
import { createJavaScriptRegexEngine } from "shiki/engine/javascript";
import { bundledLanguages } from "shiki/langs";
import { bundledThemes } from "shiki/themes";
import type { Answer, Ask, WireToken } from "./protocol";
import { CHUNK_LINES } from "./protocol";

const extraThemes: Record<string, () => Promise<unknown>> = {
  "pierre-light": () => import("@pierre/theme/pierre-light"),
  "pierre-dark": () => import("@pierre/theme/pierre-dark"),
};

let core: Promise<HighlighterCore> | null = null;
const highlighter = () => (core ??= createHighlighterCore({ themes: [], langs: [], engine: createJavaScriptRegexEngine() }));

async function ensure(h: HighlighterCore, lang: string, themes: string[]) {
  if (!h.getLoadedLanguages().includes(lang)) {
    const load = (bundledLanguages as Record<string, unknown>)[lang];
    if (!load) throw new Error(`no grammar for ${lang}`);
    await h.loadLanguage(load as Parameters<HighlighterCore["loadLanguage"]>[0]);
  }
  for (const theme of themes) {
    if (h.getLoadedThemes().includes(theme)) continue;
    const load = (bundledThemes as Record<string, unknown>)[theme] ?? extraThemes[theme];
    if (!load) throw new Error(`no theme ${theme}`);
    await h.loadTheme(load as Parameters<HighlighterCore["loadTheme"]>[0]);
  }
}

const cancelled = new Set<number>();
let newest = 0;
const post = (a: Answer) => (self as unknown as Worker).postMessage(a);
const turn = () => new Promise((r) => setTimeout(r, 0));

async function tokenize(ask: Extract<Ask, { kind: "tokenize" }>) {
  const h = await highlighter();
  await ensure(h, ask.lang, ask.themes);
  const lines = ask.text.split("\n");
  let state: ReturnType<HighlighterCore["getLastGrammarState"]> | undefined;
  for (let from = 0; from < lines.length; from += CHUNK_LINES) {
    if (cancelled.has(ask.id)) return;
    const code = lines.slice(from, from + CHUNK_LINES).join("\n");
    const result = h.codeToTokens(code, { lang: ask.lang, theme: ask.theme, grammarState: state });
    state = result.grammarState;
    const wire: WireToken[][] = result.tokens.map((line) => line.map((t) => [t.content, t.color, t.fontStyle || undefined]));
    post({ id: ask.id, kind: "chunk", from, lines: wire });
    await turn();
  }
  post({ id: ask.id, kind: "done" });
}

self.onmessage = (e: MessageEvent<Ask>) => {
  const ask = e.data;
  if (ask.kind === "cancel") {
    cancelled.add(ask.id);
    return;
  }
  newest = Math.max(newest, ask.id);
  tokenize(ask)
    .catch((err: unknown) => post({ id: ask.id, kind: "failed", error: err instanceof Error ? err.message : String(err) }))
    .finally(() => cancelled.delete(ask.id));
};

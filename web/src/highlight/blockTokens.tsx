// Highlighted code of the Markdown view and the timeline's code ranges:
// tokens from the worker, cached per theme pair.
import { useEffect, useState } from "react";
import { blockCache } from "./blockCache";
import { languageOf, tokenize } from "./highlighter";
import { useCodeTheme, type LineTokens } from "./useHighlight";
import "./highlight.css";

const style = (t: LineTokens[number]) =>
  t.color || t.fontStyle
    ? { color: t.color, fontStyle: t.fontStyle && t.fontStyle & 1 ? "italic" : undefined, fontWeight: t.fontStyle && t.fontStyle & 2 ? 600 : undefined }
    : undefined;

export function TokenLine({ tokens }: { tokens: LineTokens }) {
  return (
    <>
      {tokens.map((t, i) => (
        <span key={i} style={style(t)}>
          {t.content}
        </span>
      ))}
    </>
  );
}

// A block's lines once the highlighter has them; null until then, or for a
// block with no known language.
export function useBlockTokens(text: string, lang: string | undefined, path?: string): LineTokens[] | null {
  const { theme, themes } = useCodeTheme();
  const name = (lang ?? "").trim().split(/\s+/)[0]?.toLowerCase() || (path ? languageOf(path) : "");
  const pair = `${themes.join(" ")}\n${theme}`;
  const key = `${name}\n${text}`;
  const [tokens, setTokens] = useState<LineTokens[] | null>(() => blockCache.get(pair, key) ?? null);
  useEffect(() => {
    const cached = blockCache.get(pair, key);
    if (cached) return setTokens(cached);
    setTokens(null);
    if (!name || !theme || name === "mermaid" || name === "math") return;
    const lines: LineTokens[] = [];
    return tokenize({
      text,
      lang: name,
      theme,
      themes,
      chunk: (from, got) => {
        got.forEach((line, i) => (lines[from + i] = line.map(([content, color, fontStyle]) => ({ content, color, fontStyle }))));
      },
      end: (ok) => {
        if (!ok) return;
        blockCache.set(pair, key, lines);
        setTokens(lines);
      },
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the block's text, language and themes
  }, [pair, key]);
  return tokens;
}

// A tool result's range of a file: wrapping lines numbered from its first.
export function CodeRange({ path, text, firstLine }: { path: string; text: string; firstLine: number }) {
  const tokens = useBlockTokens(text, undefined, path);
  const lines = text.replace(/\n$/, "").split("\n");
  const width = String(firstLine + lines.length - 1).length;
  return (
    <pre className="code-range" data-highlighted={tokens ? "" : undefined}>
      {lines.map((line, i) => (
        <div key={i} className="code-range-line">
          <span className="code-range-number" style={{ width: `${width + 1}ch` }} aria-hidden="true">
            {firstLine + i}
          </span>
          <span className="code-range-text">{tokens?.[i] ? <TokenLine tokens={tokens[i]} /> : line || " "}</span>
        </div>
      ))}
    </pre>
  );
}

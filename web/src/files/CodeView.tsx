// A text file's lines, virtualised, with line numbers; the target line is
// marked and scrolled to the centre once per reveal.
import { memo, useEffect, useMemo, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useHighlight, type LineTokens } from "../highlight/useHighlight";
import { TokenLine } from "../highlight/blockTokens";

export const LINE_HEIGHT = 20;
// How long the view waits for the target line to be drawn.
export const REVEAL_FRAMES = 60;

export function splitLines(text: string): string[] {
  const lines = text.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return lines;
}

const Line = memo(function Line({ text, tokens }: { text: string; tokens: LineTokens | undefined }) {
  if (!tokens || tokens.length === 0) return <>{text || " "}</>;
  return <TokenLine tokens={tokens} />;
});

export function CodeView({ path, text, line, reveal }: { path: string; text: string; line: number | null; reveal: number }) {
  const lines = useMemo(() => splitLines(text), [text]);
  const box = useRef<HTMLDivElement>(null);
  const tokens = useHighlight(path, text);
  const virtual = useVirtualizer({
    count: lines.length,
    getScrollElement: () => box.current,
    estimateSize: () => LINE_HEIGHT,
    overscan: 30,
  });
  const gutter = String(lines.length).length;

  useEffect(() => {
    if (!line || line < 1) return;
    const index = Math.min(line, lines.length) - 1;
    let frames = 0;
    let handle = 0;
    virtual.scrollToIndex(index, { align: "center" });
    const look = () => {
      const row = box.current?.querySelector<HTMLElement>(`[data-line="${index + 1}"]`);
      if (row && box.current) {
        // Rows are placed by transform, so their place comes from the index.
        const target = index * LINE_HEIGHT - box.current.clientHeight / 2 + LINE_HEIGHT / 2;
        box.current.scrollTop = Math.max(0, target);
        return;
      }
      if (++frames < REVEAL_FRAMES) handle = requestAnimationFrame(look);
    };
    handle = requestAnimationFrame(look);
    return () => cancelAnimationFrame(handle);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per reveal: the counter changes each time the file is asked for
  }, [reveal, line, lines.length]);

  return (
    <div ref={box} className="code-view" data-path={path} data-highlighted={tokens.done ? "done" : tokens.ready ? "" : undefined} tabIndex={0}>
      <div className="code-lines" style={{ height: virtual.getTotalSize(), ["--gutter" as string]: `${gutter}ch` }}>
        {virtual.getVirtualItems().map((v) => (
          <div
            key={v.index}
            className="code-line"
            data-line={v.index + 1}
            data-target={line === v.index + 1 || undefined}
            style={{ transform: `translateY(${v.start}px)` }}
          >
            <span className="code-number" aria-hidden="true">
              {v.index + 1}
            </span>
            <span className="code-text">
              <Line text={lines[v.index]} tokens={tokens.line(v.index)} />
            </span>
          </div>
        ))}
      </div>
    </div>
  );
}

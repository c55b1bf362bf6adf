// A diff of two texts as rows, unified or side by side, drawn through a
// virtual list; tokens come from the highlighter and rows stay plain until
// they arrive.
import { memo, useMemo, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { TokenLine } from "../highlight/blockTokens";
import { useHighlight, type Highlighted } from "../highlight/useHighlight";
import { splitRows, unifiedRows, type LineRef } from "./diffRows";

export const DIFF_ROW_HEIGHT = 20;
// The box's height when it does not fill its pane.
const BOX_HEIGHT = 420;

export interface DiffSides {
  path: string;
  oldText: string | null;
  newText: string | null;
}

export type DiffStyle = "split" | "unified";

const Text = memo(function Text({ line, tokens }: { line: LineRef; tokens: Highlighted }) {
  const t = tokens.line(line.index);
  if (!t || !t.length) return <>{line.text || " "}</>;
  return <TokenLine tokens={t} />;
});

function Cell({ line, mark, tokens }: { line: LineRef | undefined; mark: "+" | "-" | " "; tokens: Highlighted }) {
  if (!line) return <span className="diff-cell diff-empty" />;
  return (
    <span className="diff-cell" data-mark={mark === " " ? undefined : mark}>
      <span className="diff-number" aria-hidden="true">
        {line.index + 1}
      </span>
      <span className="diff-sign" aria-hidden="true">
        {mark}
      </span>
      <span className="diff-text">
        <Text line={line} tokens={tokens} />
      </span>
    </span>
  );
}

export function DiffView({
  sides,
  style = "unified",
  overflow = "wrap",
  fill = false,
  className,
}: {
  sides: DiffSides;
  style?: DiffStyle;
  overflow?: "scroll" | "wrap";
  fill?: boolean;
  className?: string;
}) {
  const unified = useMemo(() => unifiedRows(sides.oldText, sides.newText), [sides.oldText, sides.newText]);
  const split = useMemo(() => (style === "split" ? splitRows(unified) : null), [style, unified]);
  const oldTokens = useHighlight(sides.path, sides.oldText ?? "");
  const newTokens = useHighlight(sides.path, sides.newText ?? "");
  const box = useRef<HTMLDivElement>(null);
  const count = split ? split.length : unified.length;
  const wrap = overflow === "wrap";
  const virtual = useVirtualizer({
    count,
    getScrollElement: () => box.current,
    estimateSize: () => DIFF_ROW_HEIGHT,
    overscan: 30,
  });
  const row = (i: number) => {
    if (split) {
      const r = split[i];
      if (r.kind === "gap") return <div className="diff-gap" />;
      return (
        <>
          <Cell line={r.old} mark={r.old?.changed ? "-" : " "} tokens={oldTokens} />
          <Cell line={r.new} mark={r.new?.changed ? "+" : " "} tokens={newTokens} />
        </>
      );
    }
    const r = unified[i];
    if (r.kind === "gap") return <div className="diff-gap" />;
    if (r.kind === "del") return <Cell line={r.old} mark="-" tokens={oldTokens} />;
    if (r.kind === "add") return <Cell line={r.new} mark="+" tokens={newTokens} />;
    return <Cell line={r.new} mark=" " tokens={newTokens} />;
  };
  return (
    <div
      ref={box}
      className={`diff-view${className ? ` ${className}` : ""}`}
      data-style={style}
      data-overflow={overflow}
      data-highlighted={oldTokens.done && newTokens.done ? "done" : undefined}
      style={fill ? { height: "100%" } : { maxHeight: BOX_HEIGHT }}
      tabIndex={0}
    >
      <div className="diff-rows" style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((v) => (
          <div
            key={v.key}
            ref={wrap ? virtual.measureElement : undefined}
            data-index={v.index}
            className={split ? "diff-row diff-split" : "diff-row"}
            style={{ transform: `translateY(${v.start}px)` }}
          >
            {row(v.index)}
          </div>
        ))}
      </div>
    </div>
  );
}

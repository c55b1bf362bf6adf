// A diff of two texts as rows, unified or side by side, drawn through a
// virtual list; tokens come from the highlighter and rows stay plain until
// they arrive.
import { memo, useMemo, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { TokenLine } from "../highlight/blockTokens";
import { languageOf } from "../highlight/highlighter";
import { useHighlight, type Highlighted } from "../highlight/useHighlight";
import { splitRows, unifiedRows, type LineRef, type SplitRow } from "./diffRows";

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

// The number and sign columns beside a line's text.
const GUTTER_COLUMNS = 7;
const GUTTER_PX = 6;

function widestColumns(rows: SplitRow[], which: "old" | "new"): number {
  let widest = 0;
  for (const r of rows) {
    const text = r[which]?.text;
    if (!text) continue;
    let columns = 0;
    for (const ch of text) columns = ch === "\t" ? columns + 8 - (columns % 8) : columns + 1;
    if (columns > widest) widest = columns;
  }
  return widest;
}

// Side by side with each side scrolling sideways in its own half: two panes
// whose vertical positions follow each other. The old side hides its
// vertical bar and hands its wheel's vertical part to the new side.
function SplitPanes({
  rows,
  oldTokens,
  newTokens,
  fill,
  className,
  highlighted,
  gap,
}: {
  rows: SplitRow[];
  oldTokens: Highlighted;
  newTokens: Highlighted;
  fill: boolean;
  className?: string;
  highlighted: boolean;
  gap: number;
}) {
  const oldPane = useRef<HTMLDivElement>(null);
  const newPane = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => newPane.current,
    estimateSize: (i) => (rows[i]?.kind === "gap" ? gap : DIFF_ROW_HEIGHT),
    overscan: 30,
  });
  const follow = (from: HTMLDivElement | null, to: HTMLDivElement | null) => {
    if (from && to && to.scrollTop !== from.scrollTop) to.scrollTop = from.scrollTop;
  };
  const widths = useMemo(() => ({ old: widestColumns(rows, "old"), new: widestColumns(rows, "new") }), [rows]);
  // Every row as wide as the side's widest line, so a change's tint runs
  // the whole scrolled width.
  const side = (which: "old" | "new") => (
    <div className="diff-rows" style={{ height: virtual.getTotalSize(), width: `calc(${widths[which] + GUTTER_COLUMNS}ch + ${GUTTER_PX}px)` }}>
      {virtual.getVirtualItems().map((v) => {
        const r = rows[v.index];
        return (
          <div key={v.key} data-index={v.index} className="diff-row" style={{ transform: `translateY(${v.start}px)` }}>
            {r.kind === "gap" ? (
              <div className="diff-gap" />
            ) : which === "old" ? (
              <Cell line={r.old} mark={r.old?.changed ? "-" : " "} tokens={oldTokens} />
            ) : (
              <Cell line={r.new} mark={r.new?.changed ? "+" : " "} tokens={newTokens} />
            )}
          </div>
        );
      })}
    </div>
  );
  return (
    <div
      className={`diff-view diff-split-panes${className ? ` ${className}` : ""}`}
      data-style="split"
      data-overflow="scroll"
      data-highlighted={highlighted ? "done" : undefined}
      style={fill ? { height: "100%" } : { maxHeight: BOX_HEIGHT }}
    >
      <div
        ref={oldPane}
        className="diff-side"
        data-side="old"
        onScroll={() => follow(oldPane.current, newPane.current)}
        onWheel={(e) => {
          if (newPane.current && e.deltaY) newPane.current.scrollTop += e.deltaY;
        }}
      >
        {side("old")}
      </div>
      <div ref={newPane} className="diff-side" data-side="new" tabIndex={0} onScroll={() => follow(newPane.current, oldPane.current)}>
        {side("new")}
      </div>
    </div>
  );
}

const plainLines = (text: string | null): string[] => {
  if (!text) return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
};

// Until the highlighter answers for the file's language: every old line
// marked "-", then every new line marked "+".
function PlainDiff({ sides, fill, className }: { sides: DiffSides; fill: boolean; className?: string }) {
  return (
    <div
      className={`diff-view diff-plain${className ? ` ${className}` : ""}`}
      data-style="plain"
      style={fill ? { height: "100%" } : { maxHeight: BOX_HEIGHT }}
      tabIndex={0}
    >
      {plainLines(sides.oldText).map((line, i) => (
        <div key={`-${i}`} className="diff-plain-line count-removed">
          -{line}
        </div>
      ))}
      {plainLines(sides.newText).map((line, i) => (
        <div key={`+${i}`} className="diff-plain-line count-added">
          +{line}
        </div>
      ))}
    </div>
  );
}

export function DiffView({
  sides,
  style = "unified",
  overflow = "wrap",
  fill = false,
  className,
  gap = DIFF_ROW_HEIGHT,
}: {
  sides: DiffSides;
  style?: DiffStyle;
  overflow?: "scroll" | "wrap";
  fill?: boolean;
  className?: string;
  // The height of the space between two blocks of changes.
  gap?: number;
}) {
  const unified = useMemo(() => unifiedRows(sides.oldText, sides.newText), [sides.oldText, sides.newText]);
  const split = useMemo(() => (style === "split" ? splitRows(unified) : null), [style, unified]);
  const panes = !!split && overflow === "scroll";
  const oldTokens = useHighlight(sides.path, sides.oldText ?? "");
  const newTokens = useHighlight(sides.path, sides.newText ?? "");
  const box = useRef<HTMLDivElement>(null);
  const count = panes ? 0 : split ? split.length : unified.length;
  const wrap = overflow === "wrap";
  const virtual = useVirtualizer({
    count,
    getScrollElement: () => box.current,
    estimateSize: (i) => ((split ? split[i] : unified[i])?.kind === "gap" ? gap : DIFF_ROW_HEIGHT),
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
  // A file with no language is drawn at once; one with a language waits for
  // the highlighter's first answer (or its giving up).
  const answered = !languageOf(sides.path) || oldTokens.ready || newTokens.ready || oldTokens.failed || newTokens.failed;
  if (!answered) return <PlainDiff sides={sides} fill={fill} className={className} />;
  if (panes && split)
    return (
      <SplitPanes
        rows={split}
        oldTokens={oldTokens}
        newTokens={newTokens}
        fill={fill}
        className={className}
        highlighted={oldTokens.done && newTokens.done}
        gap={gap}
      />
    );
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

// Panes side by side with a divider between each two: dragging it (or the
// arrow keys on it) trades width between its neighbours.
import { Children, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { keepPaneShares, paneShares, resizeNeighbours } from "./panes";

const KEY_STEP = 16;

export function PaneRow({ id, minimums, className, children }: { id: string; minimums: number[]; className?: string; children: ReactNode }) {
  const items = Children.toArray(children);
  const [weights, setWeights] = useState<number[] | null>(null);
  const row = useRef<HTMLDivElement>(null);
  const drag = useRef<{ index: number; x: number; widths: number[] } | null>(null);
  const shown = weights && weights.length === items.length ? weights : paneShares(id, items.length);

  const widths = () => [...(row.current?.children ?? [])].filter((c) => c.classList.contains("pane-cell")).map((c) => c.getBoundingClientRect().width);
  const apply = (next: number[], keep: boolean) => {
    setWeights(next);
    if (keep) keepPaneShares(id, next);
  };
  const onDown = (index: number) => (e: PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    drag.current = { index, x: e.clientX, widths: widths() };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (d) apply(resizeNeighbours(d.widths, d.index, e.clientX - d.x, minimums), false);
  };
  const onUp = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    apply(resizeNeighbours(d.widths, d.index, e.clientX - d.x, minimums), true);
  };
  const onKey = (index: number) => (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    apply(resizeNeighbours(widths(), index, e.key === "ArrowRight" ? KEY_STEP : -KEY_STEP, minimums), true);
  };

  const cells: ReactNode[] = [];
  items.forEach((child, i) => {
    if (i > 0) {
      cells.push(
        <div
          key={`divider-${i}`}
          className="pane-divider"
          role="separator"
          aria-orientation="vertical"
          aria-label="Resize panes"
          tabIndex={0}
          data-divider={i - 1}
          onPointerDown={onDown(i - 1)}
          onPointerMove={onMove}
          onPointerUp={onUp}
          onPointerCancel={onUp}
          onKeyDown={onKey(i - 1)}
        />,
      );
    }
    cells.push(
      <div key={`cell-${i}`} className="pane-cell" style={{ flex: `${shown[i]} 1 0px`, minWidth: minimums[i] }}>
        {child}
      </div>,
    );
  });
  return (
    <div ref={row} className={className ? `pane-row ${className}` : "pane-row"}>
      {cells}
    </div>
  );
}

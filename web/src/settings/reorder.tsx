// Rows reordered by a grip: dragged by pointer (the others make room as it
// moves) or moved one place with Arrow Up and Arrow Down while focused.
import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type PointerEvent } from "react";

// Where a row dragged `offset` pixels from `index` lands, given every row's
// height: it passes a neighbour once past that neighbour's middle.
export function dropIndex(index: number, offset: number, heights: readonly number[]): number {
  let at = index;
  let rest = offset;
  if (offset > 0) {
    while (at + 1 < heights.length && rest > heights[at + 1] / 2) {
      rest -= heights[at + 1];
      at++;
    }
  } else {
    while (at - 1 >= 0 && -rest > heights[at - 1] / 2) {
      rest += heights[at - 1];
      at--;
    }
  }
  return at;
}

interface Drag {
  index: number;
  startY: number;
  offset: number;
  heights: number[];
  pointer: number;
}

export function useReorder(count: number, keys: readonly string[], onMove: (from: number, to: number) => void) {
  const [drag, setDrag] = useState<Drag | null>(null);
  const rows = useRef<(HTMLElement | null)[]>([]);
  const grips = useRef(new Map<string, HTMLElement>());
  const focusAfter = useRef<string | null>(null);
  const dragging = drag !== null;

  // The moved row's grip keeps the focus once the list has its new order.
  useEffect(() => {
    const key = focusAfter.current;
    if (!key) return;
    focusAfter.current = null;
    grips.current.get(key)?.focus();
  });

  const target = drag ? dropIndex(drag.index, drag.offset, drag.heights) : -1;
  const rowStyle = (i: number): CSSProperties | undefined => {
    if (!drag) return undefined;
    if (i === drag.index) return { transform: `translateY(${drag.offset}px)`, position: "relative", zIndex: 2 };
    const h = drag.heights[drag.index];
    if (target > drag.index && i > drag.index && i <= target) return { transform: `translateY(${-h}px)`, transition: "transform 0.12s" };
    if (target < drag.index && i < drag.index && i >= target) return { transform: `translateY(${h}px)`, transition: "transform 0.12s" };
    return { transition: "transform 0.12s" };
  };

  const gripProps = (i: number, label: string) => ({
    ref: (el: HTMLElement | null) => {
      if (el) grips.current.set(keys[i], el);
      else grips.current.delete(keys[i]);
    },
    "aria-label": label,
    className: "st-grip",
    onKeyDown: (event: KeyboardEvent) => {
      if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
      event.preventDefault();
      event.stopPropagation();
      if (dragging) return;
      const to = event.key === "ArrowUp" ? i - 1 : i + 1;
      if (to < 0 || to >= count) return;
      focusAfter.current = keys[i];
      onMove(i, to);
    },
    onPointerDown: (event: PointerEvent<HTMLElement>) => {
      if (event.button !== 0 || dragging) return;
      event.preventDefault();
      (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
      const heights = rows.current.slice(0, count).map((r) => r?.getBoundingClientRect().height ?? 0);
      setDrag({ index: i, startY: event.clientY, offset: 0, heights, pointer: event.pointerId });
    },
    onPointerMove: (event: PointerEvent<HTMLElement>) => {
      setDrag((d) => (d && d.pointer === event.pointerId ? { ...d, offset: event.clientY - d.startY } : d));
    },
    onPointerUp: (event: PointerEvent<HTMLElement>) => {
      if (!drag || drag.pointer !== event.pointerId) return;
      const to = dropIndex(drag.index, event.clientY - drag.startY, drag.heights);
      setDrag(null);
      if (to !== drag.index) onMove(drag.index, to);
    },
    onPointerCancel: () => setDrag(null),
  });

  const rowRef = (i: number) => (el: HTMLElement | null) => {
    rows.current[i] = el;
  };
  return { gripProps, rowStyle, rowRef, dragging, draggingIndex: drag?.index ?? -1 };
}

export function GripIcon() {
  return (
    <svg viewBox="0 0 10 16" width="10" height="16" aria-hidden="true">
      {[3, 8, 13].map((y) => (
        <g key={y}>
          <circle cx="3" cy={y} r="1.2" fill="currentColor" />
          <circle cx="7" cy={y} r="1.2" fill="currentColor" />
        </g>
      ))}
    </svg>
  );
}

export { moved } from "./values";

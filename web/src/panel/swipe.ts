// Trackpad swipes over a view: counting starts when a gesture begins over it
// (not inside something that scrolls sideways), and once the horizontal sum
// reaches 30 the view steps once, until the next gesture.
import { useEffect, useRef, type RefObject } from "react";
import { isBrowserMode, listen } from "../bridge";

export const SWIPE_DISTANCE = 30;

export interface SwipeCount {
  counting: boolean;
  sum: number;
}

export const IDLE: SwipeCount = { counting: false, sum: 0 };

export function swipeStep(count: SwipeCount, phase: string, dx: number, over: boolean): { count: SwipeCount; step: 0 | 1 | -1 } {
  if (phase === "began") return { count: { counting: over, sum: 0 }, step: 0 };
  if (phase !== "changed" || !count.counting) return { count: IDLE, step: 0 };
  const sum = count.sum + dx;
  if (Math.abs(sum) >= SWIPE_DISTANCE) return { count: IDLE, step: sum > 0 ? 1 : -1 };
  return { count: { counting: true, sum }, step: 0 };
}

function scrollsSideways(el: Element | null, within: Element): boolean {
  for (let e = el; e && e !== within.parentElement; e = e.parentElement) {
    const x = getComputedStyle(e).overflowX;
    if ((x === "auto" || x === "scroll") && e.scrollWidth > e.clientWidth) return true;
  }
  return false;
}

function overView(view: Element, x: number, y: number): boolean {
  const under = document.elementFromPoint(x, y);
  return !!under && view.contains(under) && !scrollsSideways(under, view);
}

// In a desktop window the native side sends `trackpad_swipe`; in a browser a
// sideways wheel gesture (two fingers on a trackpad) stands in for it, a pause
// of 250 ms ending one gesture.
const GESTURE_GAP_MS = 250;

export function useSwipe(view: RefObject<HTMLElement | null>, onStep: (by: 1 | -1) => void) {
  const step = useRef(onStep);
  step.current = onStep;
  useEffect(() => {
    let count = IDLE;
    let pointer = { x: -1, y: -1 };
    const feed = (phase: string, dx: number) => {
      const el = view.current;
      const next = swipeStep(count, phase, dx, !!el && overView(el, pointer.x, pointer.y));
      count = next.count;
      if (next.step) step.current(next.step);
    };
    const move = (e: PointerEvent) => (pointer = { x: e.clientX, y: e.clientY });
    window.addEventListener("pointermove", move, { passive: true });
    let stop: (() => void) | null = null;
    let gone = false;
    let last = 0;
    const wheel = (e: WheelEvent) => {
      if (Math.abs(e.deltaX) <= Math.abs(e.deltaY)) return;
      pointer = { x: e.clientX, y: e.clientY };
      if (e.timeStamp - last > GESTURE_GAP_MS) feed("began", 0);
      last = e.timeStamp;
      feed("changed", e.deltaX);
    };
    if (isBrowserMode()) window.addEventListener("wheel", wheel, { passive: true });
    else
      void listen<{ phase: string; dx?: number }>("trackpad_swipe", (e) => feed(e.payload.phase, e.payload.dx ?? 0)).then((s) => {
        if (gone) s();
        else stop = s;
      });
    return () => {
      gone = true;
      stop?.();
      window.removeEventListener("pointermove", move);
      window.removeEventListener("wheel", wheel);
    };
  }, [view]);
}

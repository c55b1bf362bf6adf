// Zoom: eleven levels, stored; a page cannot zoom the browser, so the factor
// is the root element's CSS zoom.
import { PREFS, readPref, writePref } from "../prefs/registry";
import { createStore } from "../prefs/store";
import { desktopShell } from "../bridge";

export const ZOOM_LEVELS = [0.5, 0.75, 0.85, 1, 1.15, 1.25, 1.5, 1.75, 2, 2.5, 3] as const;
const EPSILON = 0.000001;

export function zoomedIn(current: number): number {
  return ZOOM_LEVELS.find((level) => level > current + EPSILON) ?? current;
}

export function zoomedOut(current: number): number {
  return [...ZOOM_LEVELS].reverse().find((level) => level < current - EPSILON) ?? current;
}

export const zoomStore = createStore<number>(() => readPref(PREFS.zoom));

// Stores the factor and sets it on the page; measured layouts refresh on the
// resize event that follows.
export function applyZoom(factor: number): void {
  writePref(PREFS.zoom, factor);
  zoomStore.set(factor);
  // The desktop window zooms its view; a browser tab zooms the root.
  const shell = desktopShell();
  if (shell) {
    void shell.then((object) =>
      object.setZoom(factor, (taken) => {
        if (taken) window.dispatchEvent(new Event("resize"));
      }),
    );
    return;
  }
  try {
    const root = document.documentElement as HTMLElement & { style: { zoom: string } };
    root.style.zoom = String(factor);
    window.dispatchEvent(new Event("resize"));
  } catch {
    // zoom failures are ignored
  }
}

export function stepZoom(direction: "in" | "out" | "reset"): void {
  const current = zoomStore.get();
  if (direction === "reset") return applyZoom(1);
  const next = direction === "in" ? zoomedIn(current) : zoomedOut(current);
  if (next !== current) applyZoom(next);
}

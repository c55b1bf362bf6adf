import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { PREFS, prefStore, useStore } from "../prefs";
import { draggedWidth, keyedWidth, paneMaximum, releasedWidth, SIDEBAR_PANE } from "./panes";

const useWindowWidth = () => {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, []);
  return width;
};

// Whether the sidebar is narrowed to its rail, where rows show only icons.
const RailContext = createContext(false);
export const RailProvider = RailContext.Provider;
export const useOnRail = () => useContext(RailContext);

// The sidebar column with its handle on the trailing edge.
export function SidebarPane({ children }: { children?: ReactNode }) {
  const store = prefStore(PREFS.sidebarWidth);
  const stored = useStore(store);
  const windowWidth = useWindowWidth();
  const maximum = paneMaximum(windowWidth, 0);
  const [dragging, setDragging] = useState<number | null>(null);
  const start = useRef<{ x: number; width: number } | null>(null);
  const width = dragging ?? Math.min(stored, Math.max(maximum, SIDEBAR_PANE.rail!));
  const rail = width <= SIDEBAR_PANE.rail!;
  return (
    <aside className="sidebar" style={{ width }} data-rail={rail ? "" : undefined}>
      <RailProvider value={rail}>{children}</RailProvider>
      <div
        className="pane-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize sidebar"
        tabIndex={0}
        onPointerDown={(e) => {
          start.current = { x: e.clientX, width };
          (e.target as HTMLElement).setPointerCapture(e.pointerId);
        }}
        onPointerMove={(e) => {
          if (!start.current) return;
          setDragging(draggedWidth(SIDEBAR_PANE, start.current.width + e.clientX - start.current.x, maximum));
        }}
        onPointerUp={(e) => {
          if (!start.current) return;
          const wanted = start.current.width + e.clientX - start.current.x;
          start.current = null;
          setDragging(null);
          store.set(releasedWidth(SIDEBAR_PANE, wanted, maximum));
        }}
        onDoubleClick={() => store.set(SIDEBAR_PANE.initial)}
        onKeyDown={(e) => {
          if (e.key === "Home") store.set(SIDEBAR_PANE.initial);
          else if (e.key === "ArrowRight" || e.key === "ArrowLeft") store.set(keyedWidth(SIDEBAR_PANE, width, e.key === "ArrowRight", maximum));
          else return;
          e.preventDefault();
        }}
      />
    </aside>
  );
}

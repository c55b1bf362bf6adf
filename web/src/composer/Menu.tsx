// A button with a popover menu: opens on click, closes on a pick, a click
// elsewhere or Escape, and is walked by the keys as every menu is.

import { useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode, type Ref } from "react";
import { useMenuKeys } from "../frame/menuKeys";

// The popover lies over the page (a scrolling new-task sheet would clip it):
// above its button when that side has more room, else below, never past the
// window's edges.
export function popoverPlace(
  anchor: { top: number; bottom: number; left: number },
  size: { width: number; height: number },
  view: { width: number; height: number },
): CSSProperties {
  const gap = 6;
  const above = anchor.top - gap - 8;
  const below = view.height - anchor.bottom - gap - 8;
  const left = Math.max(8, Math.min(anchor.left, view.width - size.width - 8));
  if (size.height <= above || above >= below) {
    return { left, bottom: view.height - anchor.top + gap, top: "auto", maxHeight: Math.max(120, above) };
  }
  return { left, top: anchor.bottom + gap, bottom: "auto", maxHeight: Math.max(120, below) };
}

// Measures now, on each resize and scroll of the window (a scroll inside
// the popover itself is the measure's to ignore), and at every frame while
// open: the anchor moves when the page above it changes (rows that arrive
// late), and no window event says so. Answers the undo.
export function followWindow(measure: (e?: Event) => void): () => void {
  const resized = () => measure();
  measure();
  window.addEventListener("resize", resized);
  window.addEventListener("scroll", measure, true);
  let frame = window.requestAnimationFrame(function again() {
    measure();
    frame = window.requestAnimationFrame(again);
  });
  return () => {
    window.cancelAnimationFrame(frame);
    window.removeEventListener("resize", resized);
    window.removeEventListener("scroll", measure, true);
  };
}

// The same placement: kept, so that a frame's measure redraws nothing.
export function samePlace(a: CSSProperties | null, b: CSSProperties): boolean {
  if (!a) return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const k of keys) if ((a as Record<string, unknown>)[k] !== (b as Record<string, unknown>)[k]) return false;
  return true;
}

export interface MenuProps {
  label: ReactNode;
  title?: string;
  disabled?: boolean;
  className?: string;
  // The menu's body; `close` ends it.
  children: (close: () => void) => ReactNode;
  onOpen?: () => void;
  ariaLabel?: string;
}

export function Menu({ label, title, disabled, className, children, onOpen, ariaLabel }: MenuProps) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<CSSProperties | null>(null);
  const ref = useRef<HTMLSpanElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (!open) {
      setPlace(null);
      return;
    }
    const measure = (e?: Event) => {
      if (e && pop.current?.contains(e.target as Node)) return;
      const a = ref.current?.getBoundingClientRect();
      const p = pop.current;
      if (!a || !p) return;
      const next = popoverPlace(a, { width: p.offsetWidth, height: p.scrollHeight }, { width: window.innerWidth, height: window.innerHeight });
      setPlace((prev) => (samePlace(prev, next) ? prev : next));
    };
    return followWindow(measure);
  }, [open]);
  // (Once placed: a hidden popover takes no focus.)
  const close = useMenuKeys({ open, setOpen, box: ref, menu: pop, button: trigger, ready: place !== null });
  return (
    <span className={`cmp-menu-anchor ${className ?? ""}`} ref={ref}>
      <button
        ref={trigger}
        type="button"
        className="cmp-tool"
        title={title}
        aria-label={ariaLabel}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => {
          if (!open) onOpen?.();
          setOpen(!open);
        }}
      >
        {label}
      </button>
      {open && (
        <div ref={pop} className="cmp-popover cmp-menu-popover" role="menu" style={place ?? { visibility: "hidden" }}>
          {children(close)}
        </div>
      )}
    </span>
  );
}

export function MenuItem(props: {
  onPick: () => void;
  children: ReactNode;
  checked?: boolean;
  disabled?: boolean;
  hint?: ReactNode;
  title?: string;
  ref?: Ref<HTMLButtonElement>;
}) {
  return (
    <button
      ref={props.ref}
      type="button"
      role={props.checked === undefined ? "menuitem" : "menuitemradio"}
      aria-checked={props.checked}
      className="cmp-item"
      disabled={props.disabled}
      title={props.title}
      onClick={props.onPick}
    >
      <span className="cmp-item-mark">{props.checked ? "✓" : ""}</span>
      <span className="cmp-item-label">{props.children}</span>
      {props.hint !== undefined && <span className="cmp-item-hint">{props.hint}</span>}
    </button>
  );
}

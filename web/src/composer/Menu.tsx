// A button with a popover menu: opens on click, closes on a pick, a click
// elsewhere or Escape.

import { useEffect, useRef, useState, type ReactNode } from "react";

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
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setOpen(false);
      }
    };
    document.addEventListener("pointerdown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <span className={`cmp-menu-anchor ${className ?? ""}`} ref={ref}>
      <button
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
        <div className="cmp-popover" role="menu">
          {children(() => setOpen(false))}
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
}) {
  return (
    <button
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

// A button that opens a short menu of choices or actions, closed by a pick,
// Escape or a click elsewhere, and walked by the keys as every menu is.
import { useRef, useState, type ReactNode } from "react";
import { useMenuKeys } from "../frame/menuKeys";

export interface MenuChoice {
  id: string;
  label: string;
  destructive?: boolean;
  checked?: boolean;
  disabled?: boolean;
}

export function ChoiceMenu({
  label,
  ariaLabel,
  choices,
  onPick,
  disabled,
  icon,
  right = true,
}: {
  label: ReactNode;
  ariaLabel?: string;
  choices: MenuChoice[];
  onPick: (id: string) => void;
  disabled?: boolean;
  icon?: boolean;
  right?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const close = useMenuKeys({ open, setOpen, box, menu, button });
  const radio = choices.some((c) => c.checked !== undefined);
  return (
    <span ref={box} className="st-chip-wrap">
      <button
        ref={button}
        type="button"
        className={icon ? "icon-button" : "st-button"}
        aria-label={ariaLabel}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        {label}
      </button>
      {open && (
        <div ref={menu} className={right ? "st-menu st-menu-right" : "st-menu"} role="menu" aria-label={ariaLabel}>
          {choices.map((c) => (
            <button
              key={c.id}
              type="button"
              role={radio ? "menuitemradio" : "menuitem"}
              aria-checked={radio ? Boolean(c.checked) : undefined}
              disabled={c.disabled}
              className={c.destructive ? "st-menu-item st-danger-text" : "st-menu-item"}
              onClick={() => {
                close();
                onPick(c.id);
              }}
            >
              <span className="st-grow">{c.label}</span>
              {c.checked && <span aria-hidden="true">✓</span>}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}

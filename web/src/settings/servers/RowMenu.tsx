// A row's options menu: items, separators and one level of submenu, closed by
// a pick, Escape or a click elsewhere, and walked by the keys as every menu
// is; Right (or Enter) opens a submenu at its first item, Left closes it.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { useMenuKeys, useMenuLayer } from "../../frame/menuKeys";

export type MenuEntry =
  | { kind: "item"; label: string; onPick: () => void; disabled?: boolean; checked?: boolean; destructive?: boolean; icon?: ReactNode }
  | { kind: "separator" }
  | { kind: "submenu"; label: string; entries: MenuEntry[] };

// Its item is its button: Escape and Left give the item the focus back.
function SubMenu({ label, onLeave, item, children }: { label: string; onLeave: () => void; item: RefObject<HTMLButtonElement | null>; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const done = useMenuLayer(ref, onLeave, { toggle: item });
  return (
    <div
      ref={ref}
      className="st-menu sv-submenu-list"
      role="menu"
      aria-label={label}
      onKeyDown={(e) => {
        if (e.key !== "ArrowLeft") return;
        e.preventDefault();
        e.stopPropagation();
        done();
      }}
    >
      {children}
    </div>
  );
}

export function RowMenu({ label, entries, button }: { label: string; entries: MenuEntry[]; button?: ReactNode }) {
  const [open, setOpen] = useState(false);
  const [sub, setSub] = useState<string | null>(null);
  const box = useRef<HTMLSpanElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const subItem = useRef<HTMLButtonElement>(null);
  const close = useMenuKeys({ open, setOpen, box, menu, button: trigger });
  useEffect(() => {
    if (!open) setSub(null);
  }, [open]);
  const draw = (list: MenuEntry[], inner: boolean): ReactNode =>
    list.map((entry, i) => {
      if (entry.kind === "separator") return <div key={`s${i}`} className="st-menu-separator" role="separator" />;
      if (entry.kind === "submenu")
        return (
          <div key={entry.label} className="sv-submenu">
            <button
              ref={sub === entry.label ? subItem : undefined}
              type="button"
              role="menuitem"
              aria-haspopup="menu"
              aria-expanded={sub === entry.label}
              className="st-menu-item"
              onClick={() => setSub((s) => (s === entry.label ? null : entry.label))}
              onKeyDown={(e) => {
                if (e.key !== "ArrowRight") return;
                e.preventDefault();
                setSub(entry.label);
              }}
            >
              <span className="st-grow">{entry.label}</span>
              <span aria-hidden="true">›</span>
            </button>
            {sub === entry.label && (
              <SubMenu label={entry.label} onLeave={() => setSub(null)} item={subItem}>
                {draw(entry.entries, true)}
              </SubMenu>
            )}
          </div>
        );
      const radio = entry.checked !== undefined;
      return (
        <button
          key={`${entry.label}${i}`}
          type="button"
          role={radio ? "menuitemradio" : "menuitem"}
          aria-checked={radio ? Boolean(entry.checked) : undefined}
          disabled={entry.disabled}
          className={entry.destructive ? "st-menu-item st-danger-text" : "st-menu-item"}
          data-inner={inner ? "" : undefined}
          onClick={() => {
            close();
            entry.onPick();
          }}
        >
          {entry.icon}
          <span className="st-grow">{entry.label}</span>
          {entry.checked && <span aria-hidden="true">✓</span>}
        </button>
      );
    });
  return (
    <span ref={box} className="st-chip-wrap">
      <button
        ref={trigger}
        type="button"
        className={button ? "st-button" : "icon-button"}
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {button ?? (
          <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
            <circle cx="3.5" cy="8" r="1.2" fill="currentColor" />
            <circle cx="8" cy="8" r="1.2" fill="currentColor" />
            <circle cx="12.5" cy="8" r="1.2" fill="currentColor" />
          </svg>
        )}
      </button>
      {open && (
        <div ref={menu} className="st-menu st-menu-right" role="menu" aria-label={label}>
          {draw(entries, false)}
        </div>
      )}
    </span>
  );
}

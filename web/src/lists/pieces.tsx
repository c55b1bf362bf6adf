// The list pieces the pull requests and issues views share: the search
// field, the group header and the repository picker.
import { useRef, useState, type ReactNode } from "react";
import { useShortcut, useShortcutLabel } from "../shortcuts";
import { originOf, PICTURE_ORIGINS } from "../frame/addresses";
import { useMenuButton } from "../frame/menuKeys";
import "./lists.css";

export function SearchField({
  value,
  onChange,
  placeholder,
  active,
}: {
  value: string;
  onChange: (text: string) => void;
  placeholder: string;
  active: boolean;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const keys = useShortcutLabel("issues.search");
  useShortcut(
    "issues.search",
    () => {
      ref.current?.focus();
      ref.current?.select();
    },
    { enabled: active },
  );
  return (
    <label className="lst-search">
      <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
        <circle cx="7" cy="7" r="4.5" fill="none" stroke="currentColor" />
        <line x1="10.5" y1="10.5" x2="14" y2="14" stroke="currentColor" />
      </svg>
      <input
        ref={ref}
        type="search"
        value={value}
        placeholder={placeholder}
        aria-label={placeholder}
        title={keys ? `${placeholder} (${keys})` : undefined}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && value) {
            e.preventDefault();
            e.stopPropagation();
            onChange("");
          }
        }}
      />
      {value && (
        <span className="lst-hint" aria-hidden="true">
          Esc{keys ? ` · ${keys}` : ""}
        </span>
      )}
    </label>
  );
}

export function GroupHeader({
  label,
  count,
  icon,
  open,
  onToggle,
}: {
  label: string;
  count: number | null;
  icon?: ReactNode;
  open: boolean;
  onToggle: () => void;
}) {
  return (
    <button type="button" className="lst-group" aria-expanded={open} onClick={onToggle}>
      <span className="lst-marker" aria-hidden="true">
        {open ? "▾" : "▸"}
      </span>
      {icon}
      <span className="lst-group-label">{label}</span>
      {count !== null && <span className="lst-count">{count}</span>}
    </button>
  );
}

// Open state of a group; `onFirstOpen` runs the first time it opens.
export function useGroupOpen(startOpen: boolean, onFirstOpen?: () => void): [boolean, () => void] {
  const [open, setOpen] = useState(startOpen);
  const opened = useRef(startOpen);
  const first = useRef(onFirstOpen);
  first.current = onFirstOpen;
  const toggle = () => {
    setOpen((o) => !o);
    if (!opened.current) {
      opened.current = true;
      first.current?.();
    }
  };
  return [open, toggle];
}

// A small menu button with a heading and choices; the first choice is "none".
// An arrow-only button (`arrow`) is named by its heading.
export function PickMenu<T extends string>({
  heading,
  none,
  choices,
  value,
  onPick,
  shown,
  placeholder,
  arrow = false,
  empty,
}: {
  heading: string;
  none: string | null;
  choices: { key: T; label: string; dot?: ReactNode }[];
  value: T | null;
  onPick: (key: T | null) => void;
  shown?: (key: T) => string;
  placeholder?: string;
  arrow?: boolean;
  // What the open menu says when it has nothing to offer.
  empty?: string;
}) {
  const menu = useMenuButton<HTMLSpanElement, HTMLSpanElement>();
  const close = menu.close;
  const current = value ? (shown ? shown(value) : (choices.find((c) => c.key === value)?.label ?? value)) : (none ?? placeholder ?? heading);
  return (
    <span className="lst-pick" ref={menu.box}>
      <button
        {...menu.toggle}
        type="button"
        className="lst-pick-button"
        aria-label={arrow ? heading : `${heading}: ${current}`}
        title={arrow ? heading : undefined}
      >
        {arrow ? "▾" : `${current} ▾`}
      </button>
      {menu.open && (
        <span ref={menu.menu} className="lst-menu" role="menu" aria-label={heading}>
          <span className="lst-menu-heading">{heading}</span>
          {none === null && choices.length === 0 && empty && <span className="lst-menu-empty">{empty}</span>}
          {none !== null && (
            <button type="button" role="menuitemradio" aria-checked={value === null} onClick={() => (close(), onPick(null))}>
              {none}
            </button>
          )}
          {choices.map((c) => (
            <button key={c.key} type="button" role="menuitemradio" aria-checked={value === c.key} onClick={() => (close(), onPick(c.key))}>
              {c.dot}
              {c.label}
            </button>
          ))}
        </span>
      )}
    </span>
  );
}

// The repository picker: sorted slugs, the chosen one shown without its owner.
export function RepoPicker({
  repos,
  value,
  onPick,
  none = "All repositories",
  placeholder,
  empty,
}: {
  repos: readonly string[];
  value: string | null;
  onPick: (slug: string | null) => void;
  none?: string | null;
  placeholder?: string;
  empty?: string;
}) {
  const sorted = [...new Set(repos)].sort();
  return (
    <PickMenu
      heading="Repository"
      none={none}
      placeholder={placeholder}
      empty={empty}
      choices={sorted.map((s) => ({ key: s, label: s }))}
      value={value}
      onPick={onPick}
      shown={(s) => s.split("/").slice(1).join("/") || s}
    />
  );
}

// A two-way switch ("Tracker", "Start as", "Issue state").
export function Switch<T extends string>({
  label,
  choices,
  value,
  onPick,
}: {
  label: string;
  choices: { key: T; label: ReactNode }[];
  value: T;
  onPick: (k: T) => void;
}) {
  return (
    <span className="lst-switch" role="radiogroup" aria-label={label}>
      {choices.map((c) => (
        <button key={c.key} type="button" role="radio" aria-checked={value === c.key} onClick={() => onPick(c.key)}>
          {c.label}
        </button>
      ))}
    </span>
  );
}

// Pictures load only from the origins the page's policy admits; others
// show the initial.
function admitted(src: string): boolean {
  const origin = originOf(src);
  return !!origin && (PICTURE_ORIGINS as readonly string[]).includes(origin);
}

export function Picture({ src, name, size = 16 }: { src?: string | null; name: string; size?: number }) {
  const [failed, setFailed] = useState(false);
  return (
    <span className="pr-picture" aria-hidden="true" title={name}>
      <span>{(name.trim()[0] ?? "?").toUpperCase()}</span>
      {src && !failed && admitted(src) && <img src={src} alt="" width={size} height={size} referrerPolicy="no-referrer" onError={() => setFailed(true)} />}
    </span>
  );
}

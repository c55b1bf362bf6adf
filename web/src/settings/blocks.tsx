// The building blocks every settings tab is made of: sections, cards, rows,
// notes, link rows, confirmations, radio groups, switches and name editors.
import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { openLink } from "../frame/links";
import { radioStep } from "./radio";

export function Section({
  title,
  icon,
  action,
  dimmed,
  children,
}: {
  title: string;
  icon?: ReactNode;
  action?: ReactNode;
  dimmed?: boolean;
  children?: ReactNode;
}) {
  return (
    <section className="st-section" data-dimmed={dimmed ? "" : undefined}>
      <div className="st-section-title">
        {icon}
        <h3>{title}</h3>
        {action && <div className="st-section-action">{action}</div>}
      </div>
      {children}
    </section>
  );
}

export function Card({ children, label }: { children: ReactNode; label?: string }) {
  return (
    <div className="st-card" role={label ? "group" : undefined} aria-label={label}>
      {children}
    </div>
  );
}

// A label bound to its control (or naming the group when the control is a
// radio group), with an optional description and trailing element.
export function Row({
  label,
  description,
  icon,
  trailing,
  stacked,
  group,
  control,
  labelFor,
}: {
  label: ReactNode;
  description?: ReactNode;
  icon?: ReactNode;
  trailing?: ReactNode;
  stacked?: boolean;
  group?: boolean;
  control?: (ids: { labelId: string; controlId: string; descriptionId: string }) => ReactNode;
  labelFor?: string;
}) {
  const base = useId();
  const ids = { labelId: `${base}l`, controlId: labelFor ?? `${base}c`, descriptionId: `${base}d` };
  return (
    <div className="st-row" data-stacked={stacked ? "" : undefined}>
      <div className="st-row-main">
        {icon && <span className="st-row-icon">{icon}</span>}
        <div className="st-row-text">
          {group ? (
            <span id={ids.labelId} className="st-row-label">
              {label}
            </span>
          ) : (
            <label id={ids.labelId} htmlFor={ids.controlId} className="st-row-label">
              {label}
            </label>
          )}
          {description && (
            <div id={ids.descriptionId} className="st-row-description">
              {description}
            </div>
          )}
        </div>
        {trailing && <span className="st-row-trailing">{trailing}</span>}
        {!stacked && control && <div className="st-row-control">{control(ids)}</div>}
      </div>
      {stacked && control && <div className="st-row-under">{control(ids)}</div>}
    </div>
  );
}

export function Notes({ notes }: { notes: ReactNode[] }) {
  return (
    <ul className="st-notes">
      {notes.map((note, i) => (
        <li key={i}>
          <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
            <circle cx="8" cy="8" r="6.5" fill="none" stroke="currentColor" />
            <line x1="8" y1="7" x2="8" y2="11.5" stroke="currentColor" />
            <circle cx="8" cy="4.8" r="0.8" fill="currentColor" />
          </svg>
          <span>{note}</span>
        </li>
      ))}
    </ul>
  );
}

export function LinkRow({ title, detail, href, icon }: { title: string; detail?: string; href: string; icon?: ReactNode }) {
  return (
    <button type="button" className="st-link-row" onClick={() => openLink(href, { external: true })}>
      {icon && <span className="st-row-icon">{icon}</span>}
      <span className="st-row-text">
        <span className="st-row-label">{title}</span>
        {detail && <span className="st-row-description">{detail}</span>}
      </span>
      <span aria-hidden="true" className="st-arrow">
        ↗
      </span>
    </button>
  );
}

export function InlineConfirm({
  verb,
  sentence,
  onConfirm,
  onCancel,
  busy,
  destructive = true,
  focusVerb,
}: {
  verb: string;
  sentence?: string;
  onConfirm: () => void;
  onCancel: () => void;
  busy?: boolean;
  destructive?: boolean;
  focusVerb?: boolean;
}) {
  const verbRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (focusVerb) verbRef.current?.focus();
  }, [focusVerb]);
  return (
    <div className="st-inline-confirm">
      {sentence && <span className="st-confirm-sentence">{sentence}</span>}
      <button type="button" className="st-button" onClick={onCancel}>
        Cancel
      </button>
      <button
        ref={verbRef}
        type="button"
        className={destructive ? "st-button st-danger" : "st-button st-primary"}
        aria-busy={busy || undefined}
        disabled={busy}
        onClick={onConfirm}
      >
        {busy && <span className="st-spinner" aria-hidden="true" />}
        {verb}
      </button>
    </div>
  );
}

export function CompactConfirm({
  confirmLabel,
  keepLabel,
  onConfirm,
  onKeep,
}: {
  confirmLabel: string;
  keepLabel: string;
  onConfirm: () => void;
  onKeep: () => void;
}) {
  return (
    <span className="st-compact-confirm">
      <button type="button" className="st-button st-danger" aria-label={confirmLabel} onClick={onConfirm}>
        Confirm
      </button>
      <button type="button" className="icon-button" aria-label={keepLabel} onClick={onKeep}>
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <path d="M4.5 4.5l7 7M11.5 4.5l-7 7" stroke="currentColor" />
        </svg>
      </button>
    </span>
  );
}

export function CopyCommand({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1600);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <span className="st-copy">
      <code>{command}</code>
      <button
        type="button"
        className="icon-button"
        aria-label={`Copy ${command}`}
        onClick={() =>
          navigator.clipboard.writeText(command).then(
            () => setCopied(true),
            () => console.error("failed to copy"),
          )
        }
      >
        {copied ? (
          "✓"
        ) : (
          <svg viewBox="0 0 16 16" width="14" height="14" fill="none" stroke="currentColor" aria-hidden="true">
            <rect x="5.5" y="5.5" width="8" height="8" rx="1.5" />
            <path d="M3.5 10.5h-.5a1 1 0 01-1-1V3a1 1 0 011-1h6.5a1 1 0 011 1v.5" />
          </svg>
        )}
      </button>
    </span>
  );
}

export function TogglePill({
  pressed,
  label,
  icon,
  title,
  disabled,
  onToggle,
}: {
  pressed: boolean;
  label: string;
  icon?: ReactNode;
  title?: string;
  disabled?: boolean;
  onToggle: () => void;
}) {
  return (
    <button type="button" className="st-pill" aria-pressed={pressed} title={title} disabled={disabled} onClick={onToggle}>
      {icon}
      {label}
    </button>
  );
}

export function Switch({
  checked,
  onChange,
  disabled,
  id,
  label,
  describedBy,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  id?: string;
  label?: string;
  describedBy?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      className="st-switch"
      aria-checked={checked}
      aria-label={label}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="st-switch-knob" />
    </button>
  );
}

export interface RadioOption<T extends string> {
  id: T;
  label: string;
  hint?: string;
  // Drawn in place of the label (swatches and pictures); the label stays the
  // accessible name.
  picture?: ReactNode;
}

// Segmented, swatch and picture groups share these keys: only the selected
// option is in the tab order, and moving selects and focuses.
export function RadioGroup<T extends string>({
  options,
  value,
  onChange,
  labelledBy,
  label,
  variant = "segmented",
}: {
  options: RadioOption<T>[];
  value: T;
  onChange: (next: T) => void;
  labelledBy?: string;
  label?: string;
  variant?: "segmented" | "swatch" | "picture";
}) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const selected = options.findIndex((o) => o.id === value);
  const onKey = (event: KeyboardEvent) => {
    const next = radioStep(event.key, selected, options.length);
    if (next === null) return;
    event.preventDefault();
    onChange(options[next].id);
    refs.current[next]?.focus();
  };
  return (
    <div role="radiogroup" aria-labelledby={labelledBy} aria-label={label} className={`st-radio st-radio-${variant}`} onKeyDown={onKey}>
      {options.map((o, i) => (
        <button
          key={o.id}
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={o.id === value}
          aria-label={o.picture ? o.label : undefined}
          tabIndex={o.id === value || (selected < 0 && i === 0) ? 0 : -1}
          className="st-radio-option"
          onClick={() => onChange(o.id)}
        >
          {o.picture}
          {variant === "segmented" ? o.label : <span className="st-radio-caption">{o.label}</span>}
          {o.hint && <span className="st-radio-hint">{o.hint}</span>}
        </button>
      ))}
    </div>
  );
}

// Enter commits, Escape cancels; focus comes on the next frame.
export function NameEditor({
  label,
  verb,
  initial = "",
  placeholder = "Space name",
  allowEmpty,
  onCommit,
  onCancel,
}: {
  label: string;
  verb: string;
  initial?: string;
  placeholder?: string;
  allowEmpty?: boolean;
  onCommit: (text: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const frame = requestAnimationFrame(() => ref.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);
  const empty = text.trim() === "";
  return (
    <div className="st-name-editor">
      <input
        ref={ref}
        aria-label={label}
        value={text}
        placeholder={placeholder}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (!empty || allowEmpty)) {
            e.preventDefault();
            onCommit(text);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
      />
      <button type="button" className="st-button" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" className="st-button st-primary" disabled={empty && !allowEmpty} onClick={() => onCommit(text)}>
        {verb}
      </button>
    </div>
  );
}

export function Spinner() {
  return <span className="st-spinner" role="progressbar" aria-label="Loading" />;
}

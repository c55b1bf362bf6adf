// The small controls of an issue: the priority glyph, the status glyph,
// their menus (keys 1 to 9 pick by position) and the label chip.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useMenuKeys } from "../frame/menuKeys";
import { useStore } from "../prefs";
import { themeController } from "../theme";
import { changeIssue } from "./updates";
import { colorStyle, priorityGlyph, priorityLabel, PRIORITIES, type Issue, type IssueState, type Named, type Priority } from "./logic";

export function PriorityGlyph({ priority }: { priority: Priority | null | undefined }) {
  const g = priorityGlyph(priority);
  return (
    <svg className="iss-glyph" data-priority={priority ?? "none"} viewBox="0 0 14 14" width="14" height="14" aria-hidden="true">
      {g.kind === "urgent" && (
        <>
          <rect x="1" y="1" width="12" height="12" rx="3" fill="currentColor" />
          <rect x="6.25" y="3.5" width="1.5" height="4.5" fill="var(--bg, #fff)" />
          <rect x="6.25" y="9.2" width="1.5" height="1.5" fill="var(--bg, #fff)" />
        </>
      )}
      {g.kind === "bars" &&
        [0, 1, 2].map((i) => (
          <rect key={i} x={1.5 + i * 4} y={10 - i * 3} width="3" height={3 + i * 3} rx="0.6" fill="currentColor" opacity={i < g.lit ? 1 : 0.3} />
        ))}
      {g.kind === "none" && [0, 1, 2].map((i) => <rect key={i} x={1.5 + i * 4} y="6.5" width="3" height="1.2" fill="currentColor" opacity="0.4" />)}
    </svg>
  );
}

export function StateGlyph({ state, label }: { state: IssueState | null | undefined; label?: string }) {
  const dark = useStore(themeController()).resolved === "dark";
  const style = colorStyle(state?.color, dark, "color");
  const kind = state?.kind ?? "other";
  return (
    <svg
      className="iss-glyph"
      data-kind={kind}
      viewBox="0 0 14 14"
      width="14"
      height="14"
      style={style}
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    >
      <circle cx="7" cy="7" r="5.5" fill="none" stroke="currentColor" strokeWidth="1.5" strokeDasharray={kind === "backlog" ? "2 1.6" : undefined} />
      {kind === "started" && <path d="M7 3.5a3.5 3.5 0 0 1 0 7z" fill="currentColor" />}
      {(kind === "completed" || kind === "canceled") && <circle cx="7" cy="7" r="3.5" fill="currentColor" />}
    </svg>
  );
}

interface Choice<K> {
  key: K;
  label: string;
  glyph: ReactNode;
}

// A button opening a menu; while open, 1 to 9 pick the choice of that place.
function ChoiceMenu<K>({
  label,
  button,
  choices,
  current,
  onPick,
}: {
  label: string;
  button: ReactNode;
  choices: Choice<K>[];
  current: K | null;
  onPick: (k: K) => void;
}) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLSpanElement>(null);
  const menu = useRef<HTMLSpanElement>(null);
  const opener = useRef<HTMLButtonElement>(null);
  const close = useMenuKeys({ open, setOpen, box: ref, menu, button: opener });
  useEffect(() => {
    if (!open) return;
    const key = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const n = /^[1-9]$/.test(e.key) ? Number(e.key) : 0;
      if (!n || n > choices.length) return;
      e.preventDefault();
      e.stopPropagation();
      close();
      const c = choices[n - 1];
      if (c.key !== current) onPick(c.key);
    };
    document.addEventListener("keydown", key, true);
    return () => document.removeEventListener("keydown", key, true);
  }, [open, choices, current, onPick, close]);
  return (
    <span className="lst-pick iss-control" ref={ref} onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
      <button
        ref={opener}
        type="button"
        className="iss-control-button"
        aria-label={label}
        title={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {button}
      </button>
      {open && (
        <span ref={menu} className="lst-menu" role="menu" aria-label={label}>
          {choices.map((c, i) => (
            <button
              key={String(c.key)}
              type="button"
              role="menuitemradio"
              aria-checked={c.key === current}
              onClick={() => {
                close();
                if (c.key !== current) onPick(c.key);
              }}
            >
              {c.glyph}
              <span>{c.label}</span>
              {c.key !== current && i < 9 && <span className="lst-muted iss-key">{i + 1}</span>}
            </button>
          ))}
        </span>
      )}
    </span>
  );
}

export function PriorityControl({ issue }: { issue: Issue }) {
  const p = issue.priority ?? "none";
  return (
    <ChoiceMenu
      label={priorityLabel(p)}
      button={<PriorityGlyph priority={p} />}
      current={p}
      choices={PRIORITIES.map((x) => ({ key: x.key, label: x.label, glyph: <PriorityGlyph priority={x.key} /> }))}
      onPick={(priority) => void changeIssue(issue, { priority })}
    />
  );
}

export function StatusControl({ issue, states }: { issue: Issue; states: IssueState[] | undefined }) {
  if (!states?.length) return <StateGlyph state={issue.state} label={issue.state ? `Status: ${issue.state.name}` : undefined} />;
  return (
    <ChoiceMenu
      label={`Status: ${issue.state?.name ?? "Unknown"}`}
      button={<StateGlyph state={issue.state} />}
      current={issue.state?.id ?? null}
      choices={states.map((s) => ({ key: s.id, label: s.name, glyph: <StateGlyph state={s} /> }))}
      onPick={(id) => {
        const state = states.find((s) => s.id === id);
        if (state) void changeIssue(issue, { state });
      }}
    />
  );
}

export function LabelChip({ label, dot = false }: { label: Named; dot?: boolean }) {
  const dark = useStore(themeController()).resolved === "dark";
  const color = colorStyle(label.color, dark, "color");
  if (dot || !color) {
    const bg = colorStyle(label.color, dark, "background");
    return (
      <span className="iss-label-dot-chip">
        <span className="lst-dot" style={bg} aria-hidden="true" />
        {label.name}
      </span>
    );
  }
  return (
    <span className="iss-label" style={{ ...color, ...colorStyle(label.color, dark, "borderColor") }}>
      {label.name}
    </span>
  );
}

export function ColorDot({ color }: { color?: string | null }) {
  const dark = useStore(themeController()).resolved === "dark";
  return <span className="lst-dot" style={colorStyle(color, dark, "background")} aria-hidden="true" />;
}

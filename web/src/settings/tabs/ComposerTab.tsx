// Composer: the quick-action buttons that rise from the composer, built-in
// ones switched on or off and custom ones with their own prompt.
import { useEffect, useRef } from "react";
import { BUILTINS, customLabel, readHandoff, type BuiltinId, type HandoffEntry } from "../../panel/quickActions";
import { PREFS, usePref } from "../../prefs";
import { Card, CompactConfirm, Notes, Section, Switch } from "../blocks";
import { GripIcon, moved, useReorder } from "../reorder";
import { useState } from "react";

const firstWords = (prompt: string) => prompt.trim().split(/\s+/).filter(Boolean).slice(0, 3).join(" ");

// What the preview shows: built-ins that are on, custom buttons with any text.
export function previewLabels(entries: readonly HandoffEntry[]): string[] {
  const out: string[] = [];
  for (const e of entries) {
    if (e.kind === "builtin") {
      if (e.on) out.push(BUILTINS[e.id].label);
    } else if (e.label.trim() || e.prompt.trim()) out.push(customLabel(e.label, e.prompt));
  }
  return out;
}

// Each built-in's own mark, drawn beside its label.
const BUILTIN_PATHS: Record<BuiltinId, string> = {
  commit: "M8 5a3 3 0 1 1 0 6 3 3 0 0 1 0-6zM1 8h4M11 8h4",
  pr: "M4 3v10M12 7v6M4 3a1.5 1.5 0 1 0 0 .1M12 7c0-3-2-4-5-4",
  runServer: "M5 3l8 5-8 5z",
};

export function BuiltinIcon({ id }: { id: BuiltinId }) {
  return (
    <svg className="st-builtin-icon" data-icon={id} viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d={BUILTIN_PATHS[id]} fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinejoin="round" />
    </svg>
  );
}

export function removeLabel(label: string, prompt: string): string {
  return `Remove ${label.trim() || firstWords(prompt) || "button"}`;
}

function newId(): string {
  const uuid =
    typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
      ? crypto.randomUUID()
      : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
  return `custom-${uuid}`;
}

export function ComposerTab() {
  const [stored, setStored] = usePref(PREFS.handoff);
  const entries = readHandoff(stored);
  const save = (next: HandoffEntry[]) => setStored(next);
  const [removing, setRemoving] = useState<string | null>(null);
  const focusLabel = useRef<string | null>(null);
  const labelFields = useRef(new Map<string, HTMLInputElement>());
  useEffect(() => {
    const id = focusLabel.current;
    if (!id) return;
    focusLabel.current = null;
    labelFields.current.get(id)?.focus();
  });
  const rows = useReorder(
    entries.length,
    entries.map((e) => e.id),
    (from, to) => save(moved(entries, from, to)),
  );
  const update = (id: string, change: Partial<{ on: boolean; label: string; prompt: string }>) =>
    save(entries.map((e) => (e.id === id ? ({ ...e, ...change } as HandoffEntry) : e)));
  const preview = previewLabels(entries);
  return (
    <>
      <div className="st-preview" aria-hidden="true">
        <div className="st-preview-buttons">
          {preview.map((label, i) => (
            <span key={i} className="st-pill">
              {label}
            </span>
          ))}
        </div>
        <div className="st-preview-field">Ask anything</div>
      </div>
      <Section title="Buttons">
        <Card>
          {entries.map((e, i) => (
            <div key={e.id} className="st-list-row" ref={rows.rowRef(i)} style={rows.rowStyle(i)} data-button={e.id}>
              {e.kind === "builtin" ? (
                <>
                  <button type="button" {...rows.gripProps(i, `Reorder ${BUILTINS[e.id].label}`)}>
                    <GripIcon />
                  </button>
                  <BuiltinIcon id={e.id} />
                  <span className="st-grow st-row-label">{BUILTINS[e.id].label}</span>
                  <Switch checked={e.on} label={BUILTINS[e.id].label} onChange={(on) => update(e.id, { on })} />
                </>
              ) : (
                <>
                  <button type="button" {...rows.gripProps(i, `Reorder ${customLabel(e.label, e.prompt) || "button"}`)}>
                    <GripIcon />
                  </button>
                  <input
                    ref={(el) => {
                      if (el) labelFields.current.set(e.id, el);
                      else labelFields.current.delete(e.id);
                    }}
                    className="st-input"
                    aria-label="Button label"
                    placeholder={firstWords(e.prompt) || "Commit and push"}
                    value={e.label}
                    onChange={(ev) => update(e.id, { label: ev.target.value })}
                  />
                  <input
                    className="st-input st-grow"
                    aria-label="Button prompt"
                    placeholder="commit your changes and push them"
                    value={e.prompt}
                    onChange={(ev) => update(e.id, { prompt: ev.target.value })}
                  />
                  {removing === e.id ? (
                    <CompactConfirm
                      confirmLabel={removeLabel(e.label, e.prompt)}
                      keepLabel={`Keep ${e.label.trim() || firstWords(e.prompt) || "button"}`}
                      onConfirm={() => {
                        setRemoving(null);
                        save(entries.filter((x) => x.id !== e.id));
                      }}
                      onKeep={() => setRemoving(null)}
                    />
                  ) : (
                    <button type="button" className="st-button" aria-label={removeLabel(e.label, e.prompt)} onClick={() => setRemoving(e.id)}>
                      Remove
                    </button>
                  )}
                </>
              )}
            </div>
          ))}
        </Card>
        <div>
          <button
            type="button"
            className="st-button"
            style={{ marginTop: 8 }}
            onClick={() => {
              const id = newId();
              focusLabel.current = id;
              save([...entries, { kind: "custom", id, label: "", prompt: "" }]);
            }}
          >
            Add button
          </button>
        </div>
      </Section>
      <Notes
        notes={[
          "They rise out of the composer's top edge on hover",
          "Each sends its prompt as if you had typed it",
          "Commit shows with uncommitted changes, Create PR with work and no pull request, Run server in any open session",
        ]}
      />
    </>
  );
}

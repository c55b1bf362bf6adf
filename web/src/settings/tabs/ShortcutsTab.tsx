// Shortcuts: search, record, clear and reset every binding of the registry.
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { platform } from "../../frame/platform";
import { DIGIT_FAMILIES, GROUPS, registry, shortcutsLabel, digitFamilyLabel, type DigitFamily, type DigitMods, type Shortcut } from "../../shortcuts";
import { shortcutById } from "../../shortcuts/registry";
import { Card, Notes, Section } from "../blocks";
import type { TabContext } from "../tabContext";
import { chordRefusal, familyRefusal, matchesSearch } from "./shortcutEditing";

function useRegistry(): number {
  return useSyncExternalStore(registry.subscribe, registry.getVersion, registry.getVersion);
}

const removeKey = () => (platform().mac ? "Delete" : "Backspace");

function ShortcutRow({ shortcut }: { shortcut: Shortcut }) {
  useRegistry();
  const [recording, setRecording] = useState(false);
  const [reason, setReason] = useState<string | null>(null);
  const keys = shortcutsLabel(registry, [shortcut.id]);
  const overridden = registry.overridden(shortcut.id);
  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (!recording) return;
    event.preventDefault();
    event.stopPropagation();
    const plain = !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
    if (event.key === "Escape") return setRecording(false);
    if ((event.key === "Backspace" || event.key === "Delete") && plain) {
      registry.clearBinding(shortcut.id);
      setReason(null);
      return setRecording(false);
    }
    const chord = registry.chordFromKey(event.nativeEvent);
    if (!chord) return;
    const refusal = chordRefusal(registry, shortcut.id, chord);
    if (refusal) return setReason(refusal);
    registry.setBinding(shortcut.id, chord);
    setReason(null);
    setRecording(false);
  };
  return (
    <div className="st-row" data-shortcut={shortcut.id}>
      <div className="st-row-main">
        <span className="st-row-text st-row-label">{shortcut.label}</span>
        {overridden && (
          <button
            type="button"
            className="st-button"
            onClick={() => {
              const holder = registry.resetBinding(shortcut.id);
              const label = holder ? (shortcutById(holder)?.label ?? holder) : null;
              setReason(label ? `Default is used by ${label}.` : null);
            }}
          >
            Reset to default
          </button>
        )}
        <button
          type="button"
          className="st-button st-keys-button"
          aria-label={`Change shortcut for ${shortcut.label}`}
          data-recording={recording ? "" : undefined}
          onClick={() => {
            setReason(null);
            setRecording(true);
          }}
          onBlur={() => setRecording(false)}
          onKeyDown={onKeyDown}
        >
          {recording ? (keys ? `Press keys, ${removeKey()} to remove` : "Press keys…") : keys || "Not set"}
        </button>
      </div>
      {reason && (
        <div className="st-row-error" role="alert">
          {reason}
        </div>
      )}
    </div>
  );
}

function FamilyRow({ family }: { family: DigitFamily }) {
  useRegistry();
  const [recording, setRecording] = useState(false);
  const [reason, setReason] = useState<string | null>(null);
  const gathered = useRef<DigitMods | null>(null);
  const overridden = (() => {
    const now = registry.digitModifiers(family.id);
    const def = family.defaults(registry.platform.mac);
    return now.meta !== def.meta || now.ctrl !== def.ctrl || now.alt !== def.alt || now.shift !== def.shift;
  })();
  const take = (mods: DigitMods) => {
    setRecording(false);
    const refusal = familyRefusal(registry, family, mods);
    if (refusal) return setReason(refusal);
    setReason(null);
    registry.setDigitModifiers(family.id, mods);
  };
  return (
    <div className="st-row" data-family={family.id}>
      <div className="st-row-main">
        <span className="st-row-text st-row-label">{family.label}</span>
        {overridden && (
          <button
            type="button"
            className="st-button"
            onClick={() => {
              const def = family.defaults(registry.platform.mac);
              const refusal = familyRefusal(registry, family, def, true);
              if (refusal) return setReason(refusal);
              setReason(null);
              registry.setDigitModifiers(family.id, def);
            }}
          >
            Reset to default
          </button>
        )}
        <button
          type="button"
          className="st-button st-keys-button"
          aria-label={`Change shortcut for ${family.label}`}
          data-recording={recording ? "" : undefined}
          onClick={() => {
            setReason(null);
            gathered.current = null;
            setRecording(true);
          }}
          onBlur={() => setRecording(false)}
          onKeyDown={(event) => {
            if (!recording) return;
            event.preventDefault();
            event.stopPropagation();
            if (event.key === "Escape") return setRecording(false);
            const held = registry.heldMods(event.nativeEvent);
            const g = gathered.current ?? { meta: false, ctrl: false, alt: false, shift: false };
            gathered.current = { meta: g.meta || held.meta, ctrl: g.ctrl || held.ctrl, alt: g.alt || held.alt, shift: g.shift || held.shift };
          }}
          onKeyUp={(event) => {
            if (!recording || !gathered.current) return;
            event.preventDefault();
            event.stopPropagation();
            // Taken once every key is let go.
            if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
            take(gathered.current);
            gathered.current = null;
          }}
        >
          {recording ? "Hold modifiers, then let go…" : digitFamilyLabel(registry, family.id)}
        </button>
      </div>
      {reason && (
        <div className="st-row-error" role="alert">
          {reason}
        </div>
      )}
    </div>
  );
}

export function ShortcutsTab({ context }: { context: TabContext }) {
  useRegistry();
  const [query, setQuery] = useState("");
  const shortcuts = registry.shortcuts();
  const changed = shortcuts.some((s) => registry.overridden(s.id)) || registry.anyDigitOverride();
  const { setTool } = context;
  useEffect(() => {
    setTool(
      changed ? (
        <button
          type="button"
          className="st-button"
          onClick={() => {
            registry.resetAll();
            registry.resetDigits();
          }}
        >
          Reset all to defaults
        </button>
      ) : null,
    );
  }, [changed, setTool]);
  const sections = GROUPS.map((group) => ({
    group,
    shortcuts: shortcuts.filter((s) => s.group === group && matchesSearch(query, s.label, group)),
    families: DIGIT_FAMILIES.filter((f) => f.group === group && matchesSearch(query, f.label, group)),
  })).filter((s) => s.shortcuts.length + s.families.length > 0);
  const devazeNote = platform().desktop && (matchesSearch(query, "Open Nolm Devaze", "") || matchesSearch(query, "Nolm Devaze", ""));
  return (
    <>
      <input
        className="st-search"
        type="search"
        placeholder="Search shortcuts"
        aria-label="Search shortcuts"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && query !== "") {
            e.preventDefault();
            e.stopPropagation();
            setQuery("");
          }
        }}
      />
      {sections.length === 0 && <p className="st-empty">No shortcut matches.</p>}
      {sections.map((s) => (
        <Section key={s.group} title={s.group}>
          <Card>
            {s.shortcuts.map((sc) => (
              <ShortcutRow key={sc.id} shortcut={sc} />
            ))}
            {s.families.map((f) => (
              <FamilyRow key={f.id} family={f} />
            ))}
          </Card>
        </Section>
      ))}
      {devazeNote && (
        <Notes
          notes={[
            <>
              Nolm Devaze's open key is under{" "}
              <button type="button" className="st-link-button" onClick={() => context.goTo("devaze")}>
                Devaze
              </button>
            </>,
          ]}
        />
      )}
    </>
  );
}

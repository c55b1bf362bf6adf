// The checks of the shortcut editor, in the order the user meets them.
import { shortcutById, type ShortcutRegistry } from "../../shortcuts/registry";
import { DIGIT_FAMILIES, SHORTCUTS, type Chord, type DigitFamily, type DigitMods } from "../../shortcuts/table";

const labelOf = (id: string): string => shortcutById(id)?.label ?? DIGIT_FAMILIES.find((f) => f.id === id)?.label ?? id;

// The digit family slot a chord would fall on, as the family's label.
function familyAt(registry: ShortcutRegistry, chord: Chord, except: string | null): string | null {
  const m = /^[0-9]$/.exec(chord.key) ?? /^Digit([0-9])$/.exec(chord.code ?? "");
  if (!m) return null;
  const digit = Number(chord.key.length === 1 ? chord.key : m[1]);
  const slot = digit === 0 ? 9 : digit - 1;
  const mac = registry.platform.mac;
  const mods: DigitMods = {
    meta: mac ? chord.meta : false,
    ctrl: mac ? false : chord.meta,
    alt: chord.alt,
    shift: chord.shift,
  };
  for (const family of DIGIT_FAMILIES) {
    if (family.id === except || slot >= family.slots) continue;
    const held = registry.digitModifiers(family.id);
    if (held.meta === mods.meta && held.ctrl === mods.ctrl && held.alt === mods.alt && held.shift === mods.shift) return family.label;
  }
  return null;
}

// Why a recorded chord cannot be bound to `id`, or null.
export function chordRefusal(registry: ShortcutRegistry, id: string, chord: Chord): string | null {
  if (registry.isReserved(chord)) return "Reserved for a system shortcut.";
  const holder = registry.conflictOf(chord, id);
  if (holder) return `Already used by ${labelOf(holder)}.`;
  const family = familyAt(registry, chord, null);
  if (family) return `Already used by ${family}.`;
  return null;
}

// Why a family cannot take these modifiers, or null.
export function familyRefusal(registry: ShortcutRegistry, family: DigitFamily, mods: DigitMods, defaults = false): string | null {
  if (!defaults && !mods.ctrl && !mods.alt) return "Hold Ctrl or Alt.";
  const prefix = defaults ? "Default is used by" : "Already used by";
  for (let slot = 0; slot < family.slots; slot++) {
    const holder = registry.digitConflict(mods, slot);
    if (holder) return `${prefix} ${labelOf(holder)}.`;
    // digitConflict only sees the primary modifier; a plain-Alt family can
    // still fall on an Alt chord.
    const digit = String((slot + 1) % 10);
    for (const s of SHORTCUTS) {
      if (!registry.offered(s.id)) continue;
      const c = registry.bindingOf(s.id);
      if (!c || c.key !== digit) continue;
      const mac = registry.platform.mac;
      const same = c.alt === mods.alt && c.shift === mods.shift && (mac ? c.meta === mods.meta && !mods.ctrl : c.meta === (mods.ctrl || mods.meta));
      if (same) return `${prefix} ${s.label}.`;
    }
  }
  for (const other of DIGIT_FAMILIES) {
    if (other.id === family.id) continue;
    const held = registry.digitModifiers(other.id);
    if (held.meta === mods.meta && held.ctrl === mods.ctrl && held.alt === mods.alt && held.shift === mods.shift) {
      return `${prefix} ${other.label}.`;
    }
  }
  return null;
}

// A row stays when its label or its group name holds the search text.
export function matchesSearch(query: string, label: string, group: string): boolean {
  const q = query.toLowerCase();
  if (q === "") return true;
  return label.toLowerCase().includes(q) || group.toLowerCase().includes(q);
}

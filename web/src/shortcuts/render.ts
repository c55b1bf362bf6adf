// Key hints: the current binding of shortcuts and digit families as text.
import type { ShortcutRegistry } from "./registry";
import type { Chord, DigitMods } from "./table";

const KEY_NAMES: Record<string, string> = {
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  Enter: "⏎",
  Escape: "Esc",
  " ": "Space",
  Backspace: "⌫",
  Delete: "⌦",
};
const CODE_NAMES: Record<string, string> = { BracketLeft: "[", BracketRight: "]" };

export function keyName(chord: Chord): string {
  if (chord.code && CODE_NAMES[chord.code]) return CODE_NAMES[chord.code];
  if (KEY_NAMES[chord.key]) return KEY_NAMES[chord.key];
  if (chord.key.length === 1) return chord.key.toUpperCase();
  return chord.key;
}

export function modifierParts(chord: Chord, mac: boolean): string[] {
  const parts: string[] = [];
  if (chord.meta) parts.push(mac ? "⌘" : "Ctrl");
  if (chord.alt) parts.push(mac ? "⌥" : "Alt");
  if (chord.shift) parts.push("Shift");
  return parts;
}

const join = (parts: string[], mac: boolean) => parts.join(mac ? "" : "+");

// A tooltip with its keys in brackets; an unbound shortcut adds nothing.
export function withKeys(label: string, keys: string): string {
  return keys ? `${label} (${keys})` : label;
}

export function chordLabel(chord: Chord, mac: boolean): string {
  return join([...modifierParts(chord, mac), keyName(chord)], mac);
}

// Chords with the same modifiers share them ("Ctrl+Shift+↑ ↓"); others stand
// alone, separated by "/". Unbound shortcuts are left out.
export function chordsLabel(chords: (Chord | null)[], mac: boolean): string {
  const bound = chords.filter((c): c is Chord => c !== null);
  if (bound.length === 0) return "";
  const mods = (c: Chord) => modifierParts(c, mac).join(" ");
  if (bound.length > 1 && bound.every((c) => mods(c) === mods(bound[0]))) {
    const prefix = modifierParts(bound[0], mac);
    return join([...prefix, bound.map(keyName).join(" ")], mac);
  }
  return bound.map((c) => chordLabel(c, mac)).join("/");
}

export function shortcutsLabel(registry: ShortcutRegistry, ids: string[]): string {
  return chordsLabel(
    ids.map((id) => registry.bindingOf(id)),
    registry.platform.mac,
  );
}

export function digitModsParts(mods: DigitMods, mac: boolean): string[] {
  const parts: string[] = [];
  if (mods.meta) parts.push(mac ? "⌘" : "Win");
  if (mods.ctrl) parts.push(mac ? "⌃" : "Ctrl");
  if (mods.alt) parts.push(mac ? "⌥" : "Alt");
  if (mods.shift) parts.push("Shift");
  return parts;
}

export function digitFamilyLabel(registry: ShortcutRegistry, id: string): string {
  const family = registry.family(id);
  if (!family) return "";
  const range = family.slots === 10 ? "1–0" : `1–${family.slots}`;
  const mac = registry.platform.mac;
  return join([...digitModsParts(registry.digitModifiers(id), mac), range], mac);
}

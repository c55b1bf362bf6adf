// The composer's shortcuts bind through the shared registry, so a user's
// overrides reach them.

import { registry, shortcutsLabel, withKeys } from "../shortcuts";

export { useShortcut, withKeys, type ShortcutOptions } from "../shortcuts";

export function chordLabel(id: string): string {
  return shortcutsLabel(registry, [id]);
}

// A tooltip with the keys of the shortcut `id`, when it has any.
export function keyedTitle(label: string, id: string): string {
  return withKeys(label, chordLabel(id));
}

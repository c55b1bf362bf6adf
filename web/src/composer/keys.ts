// The composer's shortcuts bind through the shared registry, so a user's
// overrides reach them.

import { registry, shortcutsLabel } from "../shortcuts";

export { useShortcut, type ShortcutOptions } from "../shortcuts";

export function chordLabel(id: string): string {
  return shortcutsLabel(registry, [id]);
}

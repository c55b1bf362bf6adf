// The named shortcuts, their default chords, and the digit families.

export interface Chord {
  key: string;
  // The primary modifier: Command on macOS, Control or Command elsewhere.
  meta: boolean;
  shift: boolean;
  alt: boolean;
  // A physical key, for keys whose value changes with Shift or Alt.
  code?: string;
}

export type Group = "General" | "Sessions" | "Panels and views" | "Composer" | "Notifications";
export const GROUPS: Group[] = ["General", "Sessions", "Panels and views", "Composer", "Notifications"];

export interface Shortcut {
  id: string;
  label: string;
  group: Group;
  chord: Chord;
}

type Mods = { shift?: boolean; alt?: boolean; meta?: boolean; code?: string };
const P = (key: string, mods: Mods = {}): Chord => {
  const chord: Chord = { key, meta: mods.meta ?? true, shift: mods.shift ?? false, alt: mods.alt ?? false };
  if (mods.code) chord.code = mods.code;
  return chord;
};
const S = (id: string, label: string, group: Group, chord: Chord): Shortcut => ({ id, label, group, chord });

export const SHORTCUTS: readonly Shortcut[] = [
  S("session.new", "New task", "Sessions", P("n")),
  S("session.prev", "Previous session", "Sessions", P("ArrowUp", { shift: true })),
  S("session.next", "Next session", "Sessions", P("ArrowDown", { shift: true })),
  S("group.prev", "Previous project", "Sessions", P("ArrowUp", { alt: true })),
  S("group.next", "Next project", "Sessions", P("ArrowDown", { alt: true })),
  S("filter.prev", "Previous project filter", "Sessions", P("ArrowLeft", { alt: true })),
  S("filter.next", "Next project filter", "Sessions", P("ArrowRight", { alt: true })),
  S("search", "Search sessions", "Sessions", P("f")),
  S("tab.close", "Close tab or pane", "Sessions", P("w")),
  S("sidebar.toggle", "Toggle sidebar", "Panels and views", P("b")),
  S("panel.toggle", "Toggle right panel", "Panels and views", P("e")),
  S("panel.side", "Move panel to the other side", "Panels and views", P("e", { alt: true })),
  S("panel.tab.prev", "Previous panel tab", "Panels and views", P("[", { alt: true, code: "BracketLeft" })),
  S("panel.tab.next", "Next panel tab", "Panels and views", P("]", { alt: true, code: "BracketRight" })),
  S("panel.refresh", "Refresh panel or reload page", "Panels and views", P("r")),
  S("browser.newTab", "New browser tab", "Panels and views", P("t")),
  S("doc.save", "Save doc", "Panels and views", P("s")),
  S("subtab.prev", "Previous tab in the view or panel", "Panels and views", P("ArrowLeft", { shift: true })),
  S("subtab.next", "Next tab in the view or panel", "Panels and views", P("ArrowRight", { shift: true })),
  S("tab.prev", "Previous tab", "Panels and views", P("{", { shift: true, code: "BracketLeft" })),
  S("tab.next", "Next tab", "Panels and views", P("}", { shift: true, code: "BracketRight" })),
  S("tab.reopen", "Reopen closed tab", "Panels and views", P("t", { shift: true })),
  S("chat.bottom", "Scroll chat to bottom", "Panels and views", P("ArrowDown")),
  S("issues.open", "Open issues", "Panels and views", P("i")),
  S("pulls.open", "Open pull requests", "Panels and views", P("p")),
  S("issues.search", "Search issues or pull requests", "Panels and views", P("f", { shift: true })),
  S("dictate", "Dictate", "Composer", P("d")),
  S("attach", "Attach files", "Composer", P("o", { alt: true })),
  S("model.next", "Next model", "Composer", P("Tab", { meta: false, shift: true })),
  S("mention.kind", "Switch issues and pull requests in the # menu", "Composer", P("Tab", { meta: false, shift: true })),
  S("effort.next", "Next effort level", "Composer", P("e", { shift: true })),
  S("composer.fast", "Toggle fast mode", "Composer", P("f", { shift: true })),
  S("harness.next", "Next agent", "Composer", P("a", { shift: true })),
  S("worktree.toggle", "Toggle worktree", "Composer", P("t", { shift: true })),
  S("project.next", "Next project in picker", "Composer", P("p", { shift: true })),
  S("server.next", "Next server in picker", "Composer", P("s", { shift: true })),
  S("queue.send", "Send queued prompts now", "Composer", P("Enter")),
  S("composer.draft", "Save as draft", "Composer", P("s")),
  S("agent.update", "Update the agent's CLI", "Composer", P("u")),
  S("notice.take", "Open the notification", "Notifications", P("g")),
  S("notice.delete", "Delete worktree from notification", "Notifications", P("d", { shift: true })),
  S("settings", "Settings", "General", P(",")),
  S("theme.next", "Next theme", "General", P("t", { alt: true })),
  S("mode.toggle", "Toggle light and dark", "General", P("l", { alt: true })),
  S("zoom.in", "Zoom in", "General", P("=")),
  S("zoom.out", "Zoom out", "General", P("-")),
  S("zoom.reset", "Actual size", "General", P("0")),
];

// Pairs that may hold one chord: they act in different places.
export const SHARED_PAIRS: readonly [string, string][] = [
  ["issues.search", "composer.fast"],
  ["doc.save", "composer.draft"],
  ["tab.reopen", "worktree.toggle"],
  ["mention.kind", "model.next"],
];

// Used when a default is already taken as the overrides load; null: unbound.
export const FALLBACKS: Readonly<Record<string, Chord | null>> = {
  "panel.tab.prev": P("{", { shift: true, code: "BracketLeft" }),
  "panel.tab.next": P("}", { shift: true, code: "BracketRight" }),
  "pulls.open": P("i", { shift: true }),
  "tab.prev": null,
  "tab.next": null,
  "tab.reopen": null,
  "mode.toggle": null,
  "agent.update": null,
  "server.next": null,
  "mention.kind": null,
};

export const RESERVED: readonly Chord[] = [P("q"), P("a"), P("x"), P("c"), P("v"), P("z"), P("z", { shift: true })];

// Exist only where the desktop shell does.
export const DESKTOP_ONLY = new Set(["dictate"]);
// Live while a modal layer is open.
export const MODAL_LIVE = new Set(["settings", "theme.next", "mode.toggle", "panel.side", "zoom.in", "zoom.out", "zoom.reset"]);

// A digit family's modifiers tell Command (or the Windows key) from Control.
export interface DigitMods {
  meta: boolean;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
}

export interface DigitFamily {
  id: string;
  label: string;
  group: Group;
  slots: number;
  defaults: (mac: boolean) => DigitMods;
}

const mods = (m: Partial<DigitMods>): DigitMods => ({ meta: false, ctrl: false, alt: false, shift: false, ...m });

export const DIGIT_FAMILIES: readonly DigitFamily[] = [
  { id: "session.jump", label: "Jump to session", group: "Sessions", slots: 10, defaults: () => mods({ alt: true }) },
  {
    id: "pane.focus",
    label: "Focus pane",
    group: "Sessions",
    slots: 9,
    defaults: (mac) => mods(mac ? { meta: true, alt: true } : { ctrl: true, alt: true }),
  },
  {
    id: "tab.pick",
    label: "Go to tab (9 is the last)",
    group: "Panels and views",
    slots: 9,
    defaults: (mac) => mods(mac ? { meta: true } : { ctrl: true }),
  },
];

// The window's navigation state: the main view, the settings page, the open
// draft, each session's tab and each session's (or split group's) panel.
import { createStore } from "../prefs/store";

export type MainView = null | "issues" | "pulls";
export type SessionTab = "chat" | "changes" | "files" | "browser" | "pick" | "subagent";
export type PanelTab = "tasks" | "pr" | "changes" | "docs" | "issue" | "plan" | "more";

export const PANEL_TAB_LABELS: Record<PanelTab, string> = {
  changes: "Changes",
  tasks: "Tasks",
  more: "More",
  issue: "Issue",
  docs: "Docs",
  pr: "PR",
  plan: "Plan",
};

export const SETTINGS_SECTIONS = [
  "servers",
  "accounts",
  "secrets",
  "transcription",
  "appearance",
  "spaces",
  "integrations",
  "shortcuts",
  "devaze",
  "composer",
  "breaks",
  "changelog",
  "about",
] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

// `devaze` only on desktop platforms, `transcription` only with dictation.
export function settingsSections(desktop: boolean, dictation: boolean): SettingsSection[] {
  return SETTINGS_SECTIONS.filter((s) => (s !== "devaze" || desktop) && (s !== "transcription" || dictation));
}

export interface PanelFacts {
  botChat: boolean;
  openPullRequest: boolean;
  // Any pull request of the branch, merged or closed too: its view stays.
  pullRequest?: boolean;
  documents: boolean;
  linkedIssues: boolean;
  plan: boolean;
  more: boolean;
}

export function panelTabs(f: PanelFacts): PanelTab[] {
  if (f.botChat) return f.more ? ["tasks", "more"] : ["tasks"];
  const tabs: PanelTab[] = f.openPullRequest || f.pullRequest ? ["pr", "changes"] : ["changes"];
  if (f.documents) tabs.push("docs");
  if (f.linkedIssues) tabs.push("issue");
  if (f.plan) tabs.push("plan");
  if (f.more) tabs.push("more");
  return tabs;
}

export function shownPanelTab(remembered: PanelTab | undefined, f: PanelFacts): PanelTab {
  const offered = panelTabs(f);
  if (remembered && offered.includes(remembered)) return remembered;
  if (f.botChat) return "tasks";
  return f.openPullRequest ? "pr" : "changes";
}

// A tab whose subject is gone falls back to the chat.
export function shownSessionTab(tab: SessionTab | undefined, available: (tab: SessionTab) => boolean): SessionTab {
  return tab && tab !== "chat" && available(tab) ? tab : "chat";
}

export type LinkTarget = { kind: "new-task" } | { kind: "new-bot" } | { kind: "address"; address: string } | { kind: "settings"; section: SettingsSection };

// The targets that release highlights and prompts name; none for others.
export function parseLinkTarget(target: string): LinkTarget | null {
  if (target === "new-task") return { kind: "new-task" };
  if (target === "new-bot") return { kind: "new-bot" };
  if (target.startsWith("https://")) return { kind: "address", address: target };
  const m = /^settings\/(.+)$/.exec(target);
  if (m && (SETTINGS_SECTIONS as readonly string[]).includes(m[1])) return { kind: "settings", section: m[1] as SettingsSection };
  return null;
}

export interface NavigationState {
  mainView: MainView;
  settings: { open: boolean; section: SettingsSection };
  openDraft: string | null;
  tabs: Record<string, SessionTab>;
  // Keyed by session id or "group:{id}".
  panels: Record<string, { open: boolean; tab?: PanelTab; hiddenForTab?: boolean }>;
}

export const navigation = createStore<NavigationState>({
  mainView: null,
  settings: { open: false, section: "servers" },
  openDraft: null,
  tabs: {},
  panels: {},
});

// The title strip's breadcrumb of a session whose parent is another session
// known here: the parent's id and its "{title} /"; none otherwise.
export interface Breadcrumb {
  id: string;
  label: string;
}

export function breadcrumbOf(
  sessionId: string | null,
  find: (id: string) => { parentSessionId?: string | null; title: string } | undefined,
): Breadcrumb | null {
  if (!sessionId) return null;
  const parentId = find(sessionId)?.parentSessionId;
  if (!parentId || parentId === sessionId) return null;
  const parent = find(parentId);
  return parent ? { id: parentId, label: `${parent.title} /` } : null;
}

// The pull-request badge that takes the panel toggle's place when the
// session's branch has a pull request: "#{number}", spinning while its
// checks run.
export function titlePrBadge(pr: { number: number; checksRunning: boolean } | undefined): { text: string; spinning: boolean } | null {
  return pr ? { text: `#${pr.number}`, spinning: pr.checksRunning } : null;
}

// Opening anything from the sidebar, a notice or a link first closes these.
export function beforeOpening(state: NavigationState): NavigationState {
  return { ...state, mainView: null, settings: { ...state.settings, open: false }, openDraft: null };
}

// The pull requests or issues view, with settings and the draft closed.
export function openMainView(view: Exclude<MainView, null>): void {
  navigation.set((s) => ({ ...s, mainView: view, settings: { ...s.settings, open: false }, openDraft: null }));
}

// Leaving the chat tab with the panel open hides the panel while
// `ulo.autoHidePanelInBrowser` is on; coming back shows it again.
export function switchTab(state: NavigationState, sessionId: string, tab: SessionTab, autoHide: boolean): NavigationState {
  const previous = state.tabs[sessionId] ?? "chat";
  const panel = state.panels[sessionId] ?? { open: false };
  let nextPanel = panel;
  if (autoHide && previous === "chat" && tab !== "chat" && panel.open) nextPanel = { ...panel, open: false, hiddenForTab: true };
  else if (tab === "chat" && panel.hiddenForTab) nextPanel = { ...panel, open: true, hiddenForTab: false };
  return { ...state, tabs: { ...state.tabs, [sessionId]: tab }, panels: { ...state.panels, [sessionId]: nextPanel } };
}

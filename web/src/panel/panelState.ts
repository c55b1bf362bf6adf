// Which views the side panel offers in this build and which one is shown;
// the open flag and the remembered view live in the navigation store.
import { navigation, panelTabs, shownPanelTab, type PanelFacts, type PanelTab } from "../frame/navigation";
import { attachments, latestPlan, moreSections, subagentRuns, todoList } from "./more";

// The views this build draws (the others come with their own views).
export const BUILT_VIEWS: PanelTab[] = ["pr", "changes", "tasks", "docs", "issue", "plan", "more"];

export function offeredViews(f: PanelFacts): PanelTab[] {
  return panelTabs(f).filter((t) => BUILT_VIEWS.includes(t));
}

export function shownView(remembered: PanelTab | undefined, f: PanelFacts): PanelTab | null {
  const offered = offeredViews(f);
  if (remembered && offered.includes(remembered)) return remembered;
  const first = shownPanelTab(remembered, f);
  return offered.includes(first) ? first : (offered[0] ?? null);
}

export function panelKey(sessionId: string, groupId?: number | null): string {
  return groupId ? `group:${groupId}` : sessionId;
}

export function togglePanel(key: string) {
  navigation.set((s) => {
    const p = s.panels[key] ?? { open: false };
    return { ...s, panels: { ...s.panels, [key]: { ...p, open: !p.open, hiddenForTab: false } } };
  });
}

export function setPanelView(key: string, tab: PanelTab) {
  navigation.set((s) => {
    const p = s.panels[key] ?? { open: true };
    return { ...s, panels: { ...s.panels, [key]: { ...p, open: true, tab } } };
  });
}

// `panel.tab.prev`/`next`: a closed panel opens on its first view, an open
// one steps through its views, wrapping.
export function stepPanelView(key: string, f: PanelFacts, by: 1 | -1) {
  const offered = offeredViews(f);
  const p = navigation.get().panels[key];
  if (!p?.open) {
    navigation.set((s) => ({ ...s, panels: { ...s.panels, [key]: { ...p, open: true, tab: offered[0] } } }));
    return;
  }
  if (!offered.length) return;
  const current = shownView(p.tab, f);
  const at = current ? offered.indexOf(current) : -1;
  setPanelView(key, offered[(((at + by) % offered.length) + offered.length) % offered.length]);
}

// `documents`: the session has documents open in its docs scope.
export function panelFacts(events: Parameters<typeof todoList>[0], botChat: boolean, documents = false): PanelFacts {
  const runs = subagentRuns(events);
  const { subagents, background } = moreSections(runs);
  return {
    botChat,
    openPullRequest: false,
    documents,
    linkedIssues: false,
    plan: latestPlan(events) !== null,
    // A bot's chat always has its library and routines to list.
    more: botChat || todoList(events).length > 0 || subagents.length > 0 || background.length > 0 || attachments(events).length > 0,
  };
}

// `panel.refresh` on the shown view.
export function refreshPanel() {
  document.querySelector<HTMLButtonElement>(".side-panel .panel-head [aria-label='Refresh']")?.click();
}

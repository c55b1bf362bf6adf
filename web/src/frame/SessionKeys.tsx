// The keys of the session's tabs, split panes and side panel, bound through
// the shortcut registry.
import { useEffect } from "react";
import { PREFS, readPref, usePref, useStore } from "../prefs";
import { useTabs } from "../tabs/useTabs";
import { frontTab } from "../tabs/tabs";
import { isBotChat } from "./SessionArea";
import { panelFacts, refreshPanel, stepPanelView } from "../panel/panelState";
import { hasOpenPullRequest, hasPullRequest } from "../pulls/marks";
import { useDigitFamily, useShortcut } from "../shortcuts";
import { sessionStore, useSessions } from "../sessions";
import { readGroups, selectedGroup, writeGroups } from "../sidebar/splitStore";
import { paneOrder, removeFromGroups } from "../sidebar/splitGroups";
import { docs } from "../docs/docs";
import { cycleTab, pickTab, reopenTab, requestTabClose, tabStore } from "../tabs/tabs";
import { navigation, switchTab } from "./navigation";
import { focusActiveTab } from "./keyboardFocus";
import { focusPane } from "./SplitArea";
import { browserStore } from "../browser/store";

export function SessionKeys() {
  const store = sessionStore;
  const nav = useStore(navigation);
  const id = useSessions((s) => s.selectionStore.selected);
  const space = readPref<string | null>("ulo.space", null);
  const group = selectedGroup(id, space);
  const panelOpen = !!id && !!nav.panels[id]?.open && nav.mainView === null;
  const facts = () => {
    const f = panelFacts(id ? (store.transcriptStore.transcripts.get(id)?.events ?? []) : [], !!id && isBotChat(id), !!id && docs.get(id).docs.length > 0);
    return {
      ...f,
      openPullRequest: !!id && !f.botChat && hasOpenPullRequest(store.find(id)),
      pullRequest: !!id && !f.botChat && hasPullRequest(store.find(id)),
      linkedIssues: !!id && !f.botChat && (store.find(id)?.issues ?? []).length > 0,
    };
  };

  // Another tab in front hides the open panel; the chat's return shows it.
  const tabs = useTabs(id);
  const [autoHide] = usePref(PREFS.autoHidePanelInBrowser);
  const front = frontTab(tabs);
  useEffect(() => {
    if (id) navigation.set((s) => switchTab(s, id, front, autoHide));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a change of the setting alone switches no tab
  }, [id, front]);

  useShortcut(
    "tab.close",
    () => {
      if (!id) return;
      const tabs = tabStore.get(id);
      if (tabs.active === "chat" && group) {
        // In a split group the chat's close takes the pane out of the group.
        const rest = paneOrder(group).filter((s) => s !== id);
        writeGroups(removeFromGroups(readGroups(), id));
        if (rest.length) store.select(rest[0]);
      } else requestTabClose(id, tabs.active);
      focusActiveTab();
    },
    { enabled: !!id },
  );
  useShortcut("tab.reopen", () => id && !browserStore.reopenPage(id) && tabStore.update(id, reopenTab), { enabled: !!id });
  useShortcut("browser.newTab", () => id && browserStore.newBlank(id), { enabled: !!id });
  useShortcut("tab.prev", () => id && tabStore.update(id, (s) => cycleTab(s, -1)), { enabled: !!id });
  useShortcut("tab.next", () => id && tabStore.update(id, (s) => cycleTab(s, 1)), { enabled: !!id });
  useDigitFamily("tab.pick", (slot) => id && tabStore.update(id, (s) => pickTab(s, slot)), { enabled: !!id });
  useDigitFamily("pane.focus", (slot) => focusPane(slot, id, (s) => store.select(s)), { enabled: !!group });
  useShortcut("panel.tab.prev", () => id && stepPanelView(id, facts(), -1), { enabled: !!id && nav.mainView === null });
  useShortcut("panel.tab.next", () => id && stepPanelView(id, facts(), 1), { enabled: !!id && nav.mainView === null });
  useShortcut("panel.refresh", () => refreshPanel(), { enabled: panelOpen });
  return null;
}

import { useEffect, useRef, useSyncExternalStore } from "react";
import { connect, isBrowserMode, linkState, listen } from "../bridge";
import { LinkNote } from "./LinkNote";
import { PREFS, prefStore, usePref, useStore } from "../prefs";
import { SidebarPane, useOnRail } from "./SidebarPane";
import { NoticeStack, WorktreeDialog } from "../notices/NoticeStack";
import { Sidebar } from "../sidebar/Sidebar";
import { sessionStore, useSessions } from "../sessions";
import { SessionTabs } from "../tabs/SessionTabs";
import { CloseConfirm } from "../docs/CloseConfirm";
import { togglePanel } from "../panel/panelState";
import { RightPanel, TabContent } from "./SessionArea";
import { SessionKeys } from "./SessionKeys";
import { ViewerLayer } from "../viewer/ViewerLayer";
import { beforeOpening, breadcrumbOf, navigation, titlePrBadge } from "./navigation";
import { marksStore } from "../pulls/marks";
import { sameFields } from "../store/select";
import { sessionBranch } from "../pulls/state";
import { SIDEBAR_PANE } from "./panes";
import { SpaceSwitcher } from "../sidebar/SpaceSwitcher";
import { spaceControlsAt } from "../sidebar/rail";
import { FrameShortcuts } from "../shortcuts/FrameShortcuts";
import { useShortcutLabel } from "../shortcuts";
import { WindowControls } from "./WindowControls";
import { SettingsHost, openSettings } from "../settings/SettingsHost";
import { BreakReminder, useBreakCounting } from "../prompts/BreakReminder";
import { ReleaseNotes } from "../prompts/ReleaseNotes";
import { StarPrompt } from "../prompts/StarPrompt";
import { QuitDialog } from "../prompts/QuitDialog";
import { ServersUpdateDialog, UpdateRow } from "../prompts/UpdatePrompts";
import { botStore, currentBots } from "../bots";
import { botDialog } from "../bots/dialogs";
import { lazyView } from "./lazy";
import { openFirstBotWhenReady } from "../bots/autoOpen";

const BotDialogs = lazyView<object, typeof import("../bots/BotDialogs")>(() => import("../bots/BotDialogs"), "BotDialogs");
const PullsView = lazyView<object, typeof import("../pulls/PullsView")>(() => import("../pulls/PullsView"), "PullsView");
const IssuesView = lazyView<object, typeof import("../issues/IssuesView")>(() => import("../issues/IssuesView"), "IssuesView");

// The room the title strip keeps at its leading end (48 pixels off macOS).
const TITLE_LEAD = 48;

function SettingsButton() {
  const keys = useShortcutLabel("settings");
  return (
    <button type="button" className="icon-button" aria-label="Settings" title={keys ? `Settings (${keys})` : "Settings"} onClick={() => openSettings()}>
      <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
        <circle cx="8" cy="8" r="2.2" fill="none" stroke="currentColor" />
        <path d="M8 1.8v2M8 12.2v2M1.8 8h2M12.2 8h2M3.6 3.6l1.4 1.4M11 11l1.4 1.4M3.6 12.4L5 11M11 5l1.4-1.4" stroke="currentColor" />
      </svg>
    </button>
  );
}

// The sidebar's foot holds the space switcher and Settings where the title
// strip does not: on the rail, or while a breadcrumb takes the room there.
function SidebarFoot({ crumb }: { crumb: boolean }) {
  const rail = useOnRail();
  if (spaceControlsAt({ collapsed: false, rail, crumb }) !== "foot") return null;
  return (
    <div className="sb-foot">
      <SpaceSwitcher />
      <SettingsButton />
    </div>
  );
}

// A main view in place of the session's tabs.
function MainSheet() {
  const view = useStore(navigation).mainView;
  if (view === "pulls") return <PullsView />;
  if (view === "issues") return <IssuesView />;
  return <TabContent />;
}

export function App() {
  const dialogOpen = useStore(botDialog) !== null;
  const [collapsed, setCollapsed] = usePref(PREFS.sidebarCollapsed);
  const state = useStore(linkState);
  const selected = useSessions((s) => s.selectionStore.selected);
  const [panelSide] = usePref(PREFS.panelSide);
  const nav = useStore(navigation);
  const panelOpen = nav.mainView === null && nav.panels[selected ?? ""]?.open === true;
  const sidebarKeys = useShortcutLabel("sidebar.toggle");
  const panelKeys = useShortcutLabel("panel.toggle");
  const sidebarWidth = useStore(prefStore(PREFS.sidebarWidth));
  const parentCrumb = useSessions(
    (s) => breadcrumbOf(selected, (id) => s.find(id)),
    (a, b) => a === b || (a !== null && b !== null && sameFields(a, b)),
  );
  useSyncExternalStore(marksStore.subscribe, marksStore.getVersion, marksStore.getVersion);
  const selectedItem = useSessions((s) => (selected ? s.find(selected) : undefined));
  const prBadge = titlePrBadge(selectedItem ? marksStore.prInfo(selectedItem.projectPath, sessionBranch(selectedItem)) : undefined);
  const crumb = nav.mainView === null ? parentCrumb : null;
  // The space switcher and Settings sit at the sidebar's right edge while it
  // is wider than its rail and no breadcrumb takes the room.
  const atSidebarEdge = spaceControlsAt({ collapsed, rail: sidebarWidth <= SIDEBAR_PANE.rail!, crumb: !!crumb }) === "title";
  useBreakCounting();
  // Any selection (the sidebar, a notice, a link) closes a main view.
  const selections = useSessions((s) => s.selections());
  const seen = useRef(selections);
  useEffect(() => {
    if (seen.current === selections) return;
    seen.current = selections;
    if (navigation.get().mainView !== null) navigation.set((s) => ({ ...s, mainView: null }));
  }, [selections]);
  useEffect(() => {
    currentBots();
    return openFirstBotWhenReady(sessionStore, botStore);
  }, []);
  useEffect(() => {
    if (!isBrowserMode()) return;
    connect().catch(() => {});
    // The frame listens for the live state, so a closed link comes back.
    let stop: (() => void) | null = null;
    void listen("live_state", () => {}).then((s) => (stop = s));
    return () => stop?.();
  }, []);
  return (
    <div className="frame" data-connection={isBrowserMode() ? state.kind : "desktop"} data-panel={panelOpen ? "open" : "closed"} data-panel-side={panelSide}>
      <FrameShortcuts />
      <CloseConfirm />
      <SessionKeys />
      <header className="title-strip">
        <div className="title-lead" style={atSidebarEdge ? { width: Math.max(0, sidebarWidth - TITLE_LEAD) } : undefined}>
          <button
            type="button"
            className="icon-button"
            aria-label="Toggle sidebar"
            title={sidebarKeys ? `Toggle Sidebar (${sidebarKeys})` : "Toggle Sidebar"}
            onClick={() => setCollapsed((c) => !c)}
          >
            <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
              <rect x="1.5" y="2.5" width="13" height="11" rx="2" fill="none" stroke="currentColor" />
              <line x1="6" y1="2.5" x2="6" y2="13.5" stroke="currentColor" />
            </svg>
          </button>
          {atSidebarEdge && (
            <div className="title-sidebar-end">
              <SpaceSwitcher />
              <SettingsButton />
            </div>
          )}
        </div>
        {crumb && (
          <button
            type="button"
            className="title-crumb"
            onClick={() => {
              navigation.set(beforeOpening);
              sessionStore.select(crumb.id);
            }}
          >
            {crumb.label}
          </button>
        )}
        {selected && nav.mainView === null && <SessionTabs sessionId={selected} />}
        <div className="title-spacer" />
        {selected && nav.mainView === null && prBadge && (
          <button
            type="button"
            className="title-pr"
            data-spinning={prBadge.spinning || undefined}
            aria-label="Toggle panel"
            title="Toggle panel"
            onClick={() => togglePanel(selected)}
          >
            {prBadge.spinning && <span className="title-pr-spin" aria-hidden="true" />}
            {prBadge.text}
          </button>
        )}
        {selected && nav.mainView === null && !prBadge && (
          <button
            type="button"
            className="icon-button"
            aria-label="Toggle panel"
            title={panelKeys ? `Toggle Panel (${panelKeys})` : "Toggle Panel"}
            onClick={() => togglePanel(selected)}
          >
            <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
              <rect x="1.5" y="2.5" width="13" height="11" rx="2" fill="none" stroke="currentColor" />
              <line x1="10" y1="2.5" x2="10" y2="13.5" stroke="currentColor" />
            </svg>
          </button>
        )}
        <WindowControls />
      </header>
      <LinkNote />
      <div className="frame-body">
        {!collapsed && (
          <SidebarPane>
            <Sidebar />
            <SidebarFoot crumb={!!crumb} />
            <UpdateRow />
          </SidebarPane>
        )}
        <main className="main-sheet">
          <MainSheet />
        </main>
        {nav.mainView === null && <RightPanel />}
      </div>
      <NoticeStack />
      <WorktreeDialog />
      <ViewerLayer />
      <SettingsHost />
      <ReleaseNotes />
      <StarPrompt />
      <QuitDialog />
      {dialogOpen && <BotDialogs />}
      <ServersUpdateDialog />
      <BreakReminder />
    </div>
  );
}

// The right panel: its views (Tasks for a bot's chat, Plan, More in this
// build), the resize handle, Refresh and the dots that step its views.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { hasOpenPullRequest, hasPullRequest, marksStore } from "../pulls/marks";
import { navigation, PANEL_TAB_LABELS, type PanelTab } from "../frame/navigation";
import { draggedWidth, paneMaximum, releasedWidth, RIGHT_PANEL_PANE } from "../frame/panes";
import { prefStore, rightPanelWidthPref, useStore } from "../prefs";
import { Markdown } from "../markdown/Markdown";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import { MoreView } from "./MoreView";
import { latestPlan } from "./more";
import { offeredViews, panelFacts, setPanelView, shownView, stepPanelView } from "./panelState";
import { useSwipe } from "./swipe";
import { lazyView } from "../frame/lazy";
import { useDocCount } from "../docs/useDocCount";
import { useBots } from "../bots";
import { TasksPanel, useTaskCount } from "../bots/TasksPanel";
import { botAt } from "../bots/bots";

const DocsPanel = lazyView<{ sessionId: string }, typeof import("../docs/DocsPanel")>(() => import("../docs/DocsPanel"), "DocsPanel");
const ChangesPanel = lazyView<{ sessionId: string }, typeof import("../changes/SessionChanges")>(
  () => import("../changes/SessionChanges"),
  "SessionChangesPanel",
);
const PullRequests = lazyView<{ sessionId: string; refresh: number }, typeof import("../pulls/SessionPullRequests")>(
  () => import("../pulls/SessionPullRequests"),
  "SessionPullRequests",
);
const SessionIssues = lazyView<{ sessionId: string; refresh: number }, typeof import("../issues/IssuePanel")>(
  () => import("../issues/IssuePanel"),
  "SessionIssues",
);
import "./panel.css";

function PlanView({ plan, renderMarkdown }: { plan: string | null; renderMarkdown?: (text: string) => ReactNode }) {
  if (!plan) return <p className="panel-empty">No plan yet.</p>;
  return <div className="plan-view">{renderMarkdown ? renderMarkdown(plan) : <Markdown text={plan} />}</div>;
}

export function SidePanel({
  sessionId,
  panelKey,
  botChat = false,
  renderMarkdown,
}: {
  sessionId: string;
  panelKey: string;
  botChat?: boolean;
  renderMarkdown?: (text: string) => ReactNode;
}) {
  const store = sessionStore;
  const nav = useStore(navigation);
  const { transcript, item, live } = useSessions((s) => {
    const item = s.find(sessionId);
    return { transcript: s.transcriptStore.transcripts.get(sessionId), item, live: !!item && s.statusOf(item) === "in_progress" };
  }, sameFields);
  const events = transcript?.events ?? [];
  const docCount = useDocCount(sessionId);
  const taskCount = useTaskCount(sessionId);
  const marksVersion = useSyncExternalStore(marksStore.subscribe, marksStore.getVersion, marksStore.getVersion);
  const openPullRequest = !botChat && marksVersion >= 0 && hasOpenPullRequest(item);
  const pullRequest = !botChat && marksVersion >= 0 && hasPullRequest(item);
  const linkedIssues = !botChat && (item?.issues ?? []).length > 0;
  const facts = { ...panelFacts(events, botChat, docCount > 0), openPullRequest, pullRequest, linkedIssues };
  const offered = offeredViews(facts);
  const view = shownView(nav.panels[panelKey]?.tab, facts);
  const [refresh, setRefresh] = useState(0);
  const widthStore = prefStore(rightPanelWidthPref(botChat ? sessionId : null));
  const stored = useStore(widthStore);
  const [dragging, setDragging] = useState<number | null>(null);
  const aside = useRef<HTMLElement>(null);
  useSwipe(aside, (by) => stepPanelView(panelKey, facts, by));
  const start = useRef<{ x: number; width: number } | null>(null);
  const [windowWidth, setWindowWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resize = () => setWindowWidth(window.innerWidth);
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, []);
  const maximum = paneMaximum(windowWidth, 240);
  const width = dragging ?? Math.max(Math.min(stored, maximum), Math.min(RIGHT_PANEL_PANE.minimum, maximum));
  const bots = useBots();
  const chatBotId = typeof item?.botId === "string" ? item.botId : item ? botAt(bots, item.cwd)?.id : undefined;
  const body = (tab: PanelTab | null) => {
    if (tab === "more")
      return (
        <MoreView
          key={refresh}
          sessionId={sessionId}
          events={events}
          olderBefore={transcript?.olderBefore ?? null}
          live={live}
          bot={botChat && chatBotId ? { botId: chatBotId, server: store.serverOf(sessionId), running: live } : undefined}
        />
      );
    if (tab === "plan") return <PlanView plan={latestPlan(events)} renderMarkdown={renderMarkdown} />;
    if (tab === "tasks") return <TasksPanel sessionId={sessionId} />;
    if (tab === "docs") return <DocsPanel sessionId={sessionId} />;
    if (tab === "changes") return <ChangesPanel sessionId={sessionId} />;
    if (tab === "pr") return <PullRequests sessionId={sessionId} refresh={refresh} />;
    if (tab === "issue") return <SessionIssues sessionId={sessionId} refresh={refresh} />;
    return <p className="panel-empty">Nothing to show here yet.</p>;
  };
  return (
    <aside ref={aside} className="side-panel" style={{ width }} aria-label="Panel" data-view={view ?? undefined}>
      <div
        className="pane-handle side-panel-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize panel"
        tabIndex={0}
        onPointerDown={(e) => {
          start.current = { x: e.clientX, width };
          (e.target as HTMLElement).setPointerCapture(e.pointerId);
        }}
        onPointerMove={(e) => {
          if (start.current) setDragging(draggedWidth(RIGHT_PANEL_PANE, start.current.width - (e.clientX - start.current.x), maximum));
        }}
        onPointerUp={(e) => {
          if (!start.current) return;
          const wanted = start.current.width - (e.clientX - start.current.x);
          start.current = null;
          setDragging(null);
          widthStore.set(releasedWidth(RIGHT_PANEL_PANE, wanted, maximum));
        }}
        onDoubleClick={() => widthStore.set(RIGHT_PANEL_PANE.initial)}
      />
      <div className="panel-head">
        <div className="panel-tabs" role="tablist" aria-label="Panel views">
          {offered.map((t) => (
            <button key={t} type="button" role="tab" aria-selected={t === view} data-panel-tab={t} onClick={() => setPanelView(panelKey, t)}>
              {PANEL_TAB_LABELS[t]}
              {t === "docs" && docCount > 1 && <span className="panel-count"> {docCount}</span>}
              {t === "tasks" && taskCount > 0 && <span className="panel-count"> {taskCount}</span>}
            </button>
          ))}
        </div>
        {(view === "more" || view === "pr" || view === "issue") && (
          <button type="button" className="panel-link" aria-label="Refresh" onClick={() => setRefresh((n) => n + 1)}>
            Refresh
          </button>
        )}
      </div>
      <div className="panel-body" role="tabpanel">
        {body(view)}
      </div>
      {offered.length > 1 && (
        <button type="button" className="panel-dots" aria-label="Next panel view" onClick={() => stepPanelView(panelKey, facts, 1)}>
          {offered.map((t) => (
            <span key={t} className="panel-dot" data-on={t === view || undefined} />
          ))}
        </button>
      )}
    </aside>
  );
}

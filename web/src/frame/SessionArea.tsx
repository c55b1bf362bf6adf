// The main sheet's content for the selected session: its active tab (the
// chat, a subagent's timeline, a bot's task), and the side panel beside it.
import { useState } from "react";
import { useStore } from "../prefs";
import { tabLabel } from "../tabs/SessionTabs";
import { closeMember, requestTabClose, groupOf, leadMember, memberMinimum, moveMember, tabStore, type TabGroup, type TabState } from "../tabs/tabs";
import { PaneRow } from "./PaneRow";
import { sessionStore, useSessions } from "../sessions";
import { sameFields, sameItems } from "../store/select";
import { PaneGone, SessionPage, WORKTREE_GONE } from "../session/SessionPage";
import { useTabs } from "../tabs/useTabs";
import { lazyView } from "./lazy";
import { navigation } from "./navigation";
import { SplitArea } from "./SplitArea";
import { currentBots, useBots } from "../bots";
import { botAt } from "../bots/bots";

const SubagentView = lazyView<{ sessionId: string; runId: string }, typeof import("../tabs/SubagentView")>(
  () => import("../tabs/SubagentView"),
  "SubagentView",
);
const BotChatPage = lazyView<{ sessionId: string }, typeof import("../botchat/BotChatPage")>(() => import("../botchat/BotChatPage"), "BotChatPage");
const SidePanel = lazyView<{ sessionId: string; panelKey: string; botChat: boolean }, typeof import("../panel/SidePanel")>(
  () => import("../panel/SidePanel"),
  "SidePanel",
);

const FilesView = lazyView<{ sessionId: string; tabPath?: string }, typeof import("../files/FilesView")>(() => import("../files/FilesView"), "FilesView");

const BrowserPane = lazyView<{ sessionId: string; tabKey: string; group?: string }, typeof import("../browser/BrowserPane")>(
  () => import("../browser/BrowserPane"),
  "BrowserPane",
);

const ChangesView = lazyView<{ sessionId: string }, typeof import("../changes/SessionChanges")>(
  () => import("../changes/SessionChanges"),
  "SessionChangesView",
);

// What a tab shows: the chat, a subagent's timeline, a bot's task, the files.
// In a group (`group`), a browser page is pinned to its own tab.
function TabBody({ id, tab, group }: { id: string | null; tab: string; group?: string }) {
  const worktreeGone = useSessions((s) => {
    const item = id ? s.find(id) : undefined;
    return !!item?.worktreeName && item.worktreeRemoved === true;
  });
  // The files of a removed worktree are nowhere to show.
  if (id && worktreeGone && (tab === "files" || tab === "changes" || tab.startsWith("file:"))) return <PaneGone text={WORKTREE_GONE} />;
  if (id && tab === "files") return <FilesView sessionId={id} />;
  if (id && tab === "changes") return <ChangesView sessionId={id} />;
  if (id && tab.startsWith("file:")) return <FilesView sessionId={id} tabPath={tab.slice("file:".length)} />;
  if (id && (tab.startsWith("page:") || tab.startsWith("blank:"))) return <BrowserPane sessionId={id} tabKey={tab} group={group} />;
  if (id && tab.startsWith("subagent:")) return <SubagentView sessionId={id} runId={tab.slice("subagent:".length)} />;
  // A bot's task opens as that task's own page.
  if (id && tab.startsWith("task:")) return <SessionPage sessionId={tab.slice("task:".length)} />;
  if (id && isBotChat(id)) return <BotChatPage sessionId={id} />;
  return <SessionPage sessionId={id ?? undefined} />;
}

function ActiveTab({ id }: { id: string | null }) {
  const tabs = useTabs(id);
  const group = groupOf(tabs, tabs.active);
  if (id && group) return <TabGroupView sessionId={id} group={group} />;
  return <TabBody id={id} tab={tabs.active} />;
}

const MEMBER_DRAG_TYPE = "application/x-nolm-tab-member";

// A group tab: its members side by side; Alt+drag on a member's header moves
// it, a click on a member makes it lead.
function TabGroupView({ sessionId, group }: { sessionId: string; group: TabGroup }) {
  const bots = useBots();
  const labels = useSessions((s) => group.members.map((m) => tabLabel(m, sessionId, s, bots)), sameItems);
  const [dragged, setDragged] = useState<string | null>(null);
  const update = (change: (s: TabState) => TabState) => tabStore.update(sessionId, change);
  return (
    <PaneRow
      key={`${group.key}:${group.members.length}`}
      id={`tabs:${sessionId}:${group.key}`}
      minimums={group.members.map(memberMinimum)}
      className="tab-group-row"
    >
      {group.members.map((m, i) => {
        const label = labels[i];
        return (
          <section
            key={m}
            className="split-pane tab-member"
            data-member={m}
            data-focused={m === group.lead || undefined}
            onPointerDown={() => update((s) => leadMember(s, group.key, m))}
          >
            <header
              className="pane-head"
              draggable
              onDragStart={(e) => {
                if (!e.altKey) {
                  e.preventDefault();
                  return;
                }
                setDragged(m);
                e.dataTransfer.setData(MEMBER_DRAG_TYPE, m);
                e.dataTransfer.effectAllowed = "move";
              }}
              onDragOver={(e) => {
                if (dragged && dragged !== m) e.preventDefault();
              }}
              onDrop={(e) => {
                e.preventDefault();
                if (dragged) update((s) => moveMember(s, group.key, dragged, i));
                setDragged(null);
              }}
              onDragEnd={() => setDragged(null)}
            >
              <span className="pane-title">{label}</span>
              {m !== "chat" && (
                <button
                  type="button"
                  className="pane-close"
                  aria-label={`Close ${label}`}
                  onClick={(e) => {
                    e.stopPropagation();
                    requestTabClose(sessionId, m, () => update((s) => closeMember(s, group.key, m)));
                  }}
                >
                  ×
                </button>
              )}
            </header>
            <div className="pane-body">
              <TabBody id={sessionId} tab={m} group={group.key} />
            </div>
          </section>
        );
      })}
    </PaneRow>
  );
}

// A bot's chat (a session in a bot's folder) is drawn as a conversation.
export function isBotChat(id: string): boolean {
  const item = sessionStore.find(id);
  if (!item) return false;
  return item.botChat === true || (!item.routineRun && !!botAt(currentBots(), item.cwd));
}

export function TabContent() {
  useBots();
  return <SplitArea renderSession={(id, inPane) => (inPane && id ? <SessionPage sessionId={id} /> : <ActiveTab id={id} />)} />;
}

export function RightPanel() {
  useBots();
  const { id, botChat } = useSessions(
    (s) => ({ id: s.selectionStore.selected, botChat: s.selectionStore.selected ? isBotChat(s.selectionStore.selected) : false }),
    sameFields,
  );
  const nav = useStore(navigation);
  if (!id || !nav.panels[id]?.open) return null;
  return <SidePanel sessionId={id} panelKey={id} botChat={botChat} />;
}

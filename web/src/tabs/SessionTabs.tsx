// The session's tab strip in the title strip: the chat tab with the title,
// then the subagent and task tabs opened for this session.
import { useEffect, useRef, useState } from "react";
import { useBots } from "../bots";
import { botAt, type Bot } from "../bots/bots";
import { SessionTitle } from "../session/SessionTitle";
import { useRovingFocus } from "../frame/roving";
import { useMenuKeys } from "../frame/menuKeys";
import { useSessions } from "../sessions";
import { sameItems } from "../store/select";
import type { SessionStore } from "../store/sessionStore";
import { subagentRuns, runTitle } from "../panel/more";
import {
  addTabOffers,
  fileTabLabels,
  groupLabel,
  taskMachine,
  requestTabClose,
  groupOf,
  moveTab,
  openTab,
  tabDrag,
  TAB_DRAG_TYPE,
  tabKind,
  tabStore,
} from "./tabs";
import { restoreSession } from "../files/session";
import { focusActiveTab } from "../frame/keyboardFocus";
import { useTabs } from "./useTabs";
import { browserStore, pageId, useBrowserStore } from "../browser/store";
import { serverDisplayName, serverList } from "../bridge/servers";
import { LOCAL } from "../bridge/paths";
import { useStore } from "../prefs";
import "./tabs.css";

export function tabLabel(key: string, sessionId: string, store: SessionStore, bots: Bot[] = []): string {
  const kind = tabKind(key);
  if (kind === "chat") {
    const item = store.find(sessionId);
    return (item && botAt(bots, item.cwd)?.name) || item?.title || "New task";
  }
  if (kind === "subagent") {
    const id = key.slice("subagent:".length);
    const run = subagentRuns(store.transcriptStore.transcripts.get(sessionId)?.events ?? []).find((r) => r.id === id);
    return run ? runTitle(run) : "Subagent";
  }
  if (kind === "task") {
    const id = key.slice("task:".length);
    const item = store.find(id);
    return item?.title || "Task";
  }
  if (kind === "group") {
    const group = groupOf(tabStore.get(sessionId), key);
    return group ? groupLabel(group.members, (k) => tabLabel(k, sessionId, store, bots)) : "";
  }
  if (kind === "page") {
    const id = pageId(key);
    const tab = id !== null ? browserStore.tab(sessionId, id) : undefined;
    if (!tab) return "Page";
    if (tab.title) return tab.title;
    try {
      return new URL(tab.url).host || tab.url;
    } catch {
      return tab.url;
    }
  }
  if (kind === "blank") return "New tab";
  if (kind === "changes") return "Diff";
  if (kind === "files") return "Files";
  if (kind === "file") {
    const paths = tabStore
      .get(sessionId)
      .order.filter((k) => tabKind(k) === "file")
      .map((k) => k.slice("file:".length));
    const path = key.slice("file:".length);
    return fileTabLabels(paths).get(path) ?? path;
  }
  return key;
}

// "Add a tab", or a plain "New tab" button once Diff and Files are open.
function AddTab({ sessionId, open }: { sessionId: string; open: string[] }) {
  const [shown, setShown] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useMenuKeys({ open: shown, setOpen: setShown, box, menu, button });
  const all = addTabOffers(open);
  if (!all)
    return (
      <div className="tab-add-box">
        <button type="button" className="tab-add" aria-label="New tab" title="New tab" onClick={() => browserStore.newBlank(sessionId)}>
          +
        </button>
      </div>
    );
  return (
    <div ref={box} className="tab-add-box">
      <button
        ref={button}
        type="button"
        className="tab-add"
        aria-label="Add a tab"
        title="Add a tab"
        aria-haspopup="menu"
        aria-expanded={shown}
        onClick={() => setShown(!shown)}
      >
        +
      </button>
      {shown && (
        <div ref={menu} className="tab-add-menu" role="menu" aria-label="Add a tab">
          {all.map((o) => (
            <button
              key={o.key}
              type="button"
              role="menuitem"
              onClick={() => {
                setShown(false);
                if (o.key === "browser") browserStore.newBlank(sessionId);
                else tabStore.update(sessionId, (s) => openTab(s, o.key));
                focusActiveTab();
              }}
            >
              {o.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function SessionTabs({ sessionId }: { sessionId: string }) {
  // Page tabs come from the session's browser, with their titles.
  useBrowserStore().tabs(sessionId);
  const tabs = useTabs(sessionId);
  const bots = useBots();
  const labels = useSessions((s) => tabs.order.map((key) => tabLabel(key, sessionId, s, bots)), sameItems);
  // A task on another machine names that machine.
  const servers = useStore(serverList);
  const machines = useSessions((s) => tabs.order.map((key) => taskMachine(key, (id) => s.serverOf(id), LOCAL)), sameItems);
  // Files stored for this session come back as its tabs.
  const known = useSessions((s) => !!s.find(sessionId));
  useEffect(() => {
    if (known) restoreSession(sessionId);
  }, [sessionId, known]);
  const [dragged, setDragged] = useState<string | null>(null);
  const close = (key: string) => requestTabClose(sessionId, key);
  const strip = useRef<HTMLDivElement>(null);
  // One Tab stop for the strip: Left and Right step through the tabs, Home
  // and End go to its ends, Enter or Space selects (a selected chat would
  // take the focus into its composer on the way).
  useRovingFocus(strip, {
    items: ".tab",
    orientation: "horizontal",
    current: '.tab[aria-selected="true"]',
    focus: ".st-title",
  });
  // The strip scrolls sideways: the active tab is brought into its view.
  useEffect(() => {
    const tab = strip.current?.querySelector<HTMLElement>(`[data-tab="${CSS.escape(tabs.active)}"]`);
    tab?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }, [tabs.active, tabs.order.length]);
  return (
    <>
      <div ref={strip} className="tab-strip" role="tablist" aria-label="Tabs">
        {tabs.order.map((key, index) => {
          const label = labels[index];
          const active = key === tabs.active;
          const group = groupOf(tabs, key);
          const plainChat = key === "chat";
          return (
            <div
              key={key}
              role="tab"
              aria-selected={active}
              className={group ? "tab tab-group" : plainChat ? "tab tab-chat" : "tab"}
              data-tab={key}
              title={label}
              draggable={!plainChat && !group?.members.includes("chat")}
              onDragStart={(e) => {
                setDragged(key);
                tabDrag.sessionId = sessionId;
                tabDrag.key = key;
                e.dataTransfer.setData(TAB_DRAG_TYPE, key);
                e.dataTransfer.effectAllowed = "move";
              }}
              onDragOver={(e) => {
                if (dragged && dragged !== key) e.preventDefault();
              }}
              onDrop={(e) => {
                e.preventDefault();
                if (dragged) tabStore.update(sessionId, (s) => moveTab(s, dragged, index));
                setDragged(null);
              }}
              onDragEnd={() => {
                setDragged(null);
                tabDrag.sessionId = null;
                tabDrag.key = null;
              }}
              onClick={() => tabStore.update(sessionId, (s) => ({ ...s, active: key }))}
              onKeyDown={(e) => {
                if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
                e.preventDefault();
                tabStore.update(sessionId, (s) => ({ ...s, active: key }));
              }}
              onMouseDown={(e) => {
                if (e.button === 1) e.preventDefault();
              }}
              onAuxClick={(e) => {
                if (e.button === 1) close(key);
              }}
            >
              {plainChat ? <SessionTitle /> : <span className="tab-label">{label}</span>}
              {machines[index] && <span className="tab-machine">{serverDisplayName(machines[index], servers, navigator.platform)}</span>}
              {!plainChat && group?.lead !== "chat" && (
                <button
                  type="button"
                  className="tab-close"
                  aria-label={`Close ${label}`}
                  onClick={(e) => {
                    e.stopPropagation();
                    close(key);
                  }}
                >
                  ×
                </button>
              )}
            </div>
          );
        })}
      </div>
      <AddTab sessionId={sessionId} open={tabs.order} />
    </>
  );
}

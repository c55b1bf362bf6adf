// The session's tab strip in the title strip: the chat tab with the title,
// then the subagent and task tabs opened for this session.
import { useState } from "react";
import { SessionTitle } from "../session/SessionTitle";
import { useSessionStore } from "../store";
import { subagentRuns, runTitle } from "../panel/more";
import { closeTab, moveTab, tabKind, tabStore } from "./tabs";
import { useTabs } from "./useTabs";
import "./tabs.css";

export function tabLabel(key: string, sessionId: string, store: ReturnType<typeof useSessionStore>): string {
  const kind = tabKind(key);
  if (kind === "chat") return store.find(sessionId)?.title || "New task";
  if (kind === "subagent") {
    const id = key.slice("subagent:".length);
    const run = subagentRuns(store.transcripts.get(sessionId)?.events ?? []).find((r) => r.id === id);
    return run ? runTitle(run) : "Subagent";
  }
  if (kind === "task") {
    const id = key.slice("task:".length);
    const item = store.find(id);
    return item?.title || "Task";
  }
  if (kind === "changes") return "Diff";
  if (kind === "files") return "Files";
  return key;
}

export function SessionTabs({ sessionId }: { sessionId: string }) {
  const store = useSessionStore();
  const tabs = useTabs(sessionId);
  const [dragged, setDragged] = useState<string | null>(null);
  const close = (key: string) => tabStore.update(sessionId, (s) => closeTab(s, key));
  return (
    <div className="tab-strip" role="tablist" aria-label="Tabs">
      {tabs.order.map((key, index) => {
        const label = tabLabel(key, sessionId, store);
        const active = key === tabs.active;
        return (
          <div
            key={key}
            role="tab"
            aria-selected={active}
            tabIndex={active ? 0 : -1}
            className="tab"
            data-tab={key}
            title={label}
            draggable={key !== "chat"}
            onDragStart={(e) => {
              setDragged(key);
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
            onDragEnd={() => setDragged(null)}
            onClick={() => tabStore.update(sessionId, (s) => ({ ...s, active: key }))}
            onMouseDown={(e) => {
              if (e.button === 1) e.preventDefault();
            }}
            onAuxClick={(e) => {
              if (e.button === 1) close(key);
            }}
          >
            {key === "chat" ? <SessionTitle /> : <span className="tab-label">{label}</span>}
            {key !== "chat" && (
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
  );
}

// The main sheet until the session page exists: the selected task's title,
// its messages as plain text, and the store's error line, where the
// composer will stand.

import { useSessionStore } from "../store";
import type { AgentEvent } from "../store/types";

function said(e: AgentEvent): { who: "user" | "agent"; text: string } | null {
  const text = typeof e.payload.text === "string" ? e.payload.text : null;
  if (text === null || e.subagent) return null;
  if (e.payload.type === "user_message") return { who: "user", text };
  if (e.payload.type === "assistant_text") return { who: "agent", text };
  return null;
}

export function SessionMain() {
  const store = useSessionStore();
  const id = store.selected;
  const item = id ? store.find(id) : undefined;
  const transcript = id ? store.transcripts.get(id) : undefined;
  const stream = id ? store.stream.get(id) : undefined;
  const lines = (transcript?.events ?? []).flatMap((e) => {
    const line = said(e);
    return line ? [{ ...line, key: e.id }] : [];
  });
  return (
    <div className="sm-main" data-selected={id ?? undefined}>
      {item ? <h1 className="sm-title">{item.title || "New task"}</h1> : <h1 className="sm-title sm-new">New task</h1>}
      {lines.length > 0 && (
        <div className="sm-lines">
          {lines.map((l) => (
            <p key={l.key} className="sm-line" data-who={l.who}>
              {l.text}
            </p>
          ))}
          {stream && stream.type === "text" && (
            <p className="sm-line" data-who="agent" data-streaming="">
              {stream.text}
            </p>
          )}
        </div>
      )}
      {store.error && (
        <p className="error-line sm-error" role="alert">
          {store.error}
        </p>
      )}
    </div>
  );
}

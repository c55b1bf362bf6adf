// A subagent's own timeline in its tab: its task as a user bubble when its
// events hold no user message, its events, and the working line while it runs.
import type { ReactNode } from "react";
import { useSessionStore } from "../store";
import type { AgentEvent } from "../store/types";
import { runTitle, subagentRuns } from "../panel/more";
import { RunEvents } from "./RunEvents";

export function SubagentView({
  sessionId,
  runId,
  renderEvents,
}: {
  sessionId: string;
  runId: string;
  renderEvents?: (events: AgentEvent[]) => ReactNode;
}) {
  const store = useSessionStore();
  const events = store.transcripts.get(sessionId)?.events ?? [];
  const run = subagentRuns(events).find((r) => r.id === runId);
  if (!run) return <p className="panel-empty">This subagent is not in the loaded messages.</p>;
  const input = ((run.spawn?.payload.input ?? {}) as Record<string, unknown>) ?? {};
  const task = typeof input.prompt === "string" ? input.prompt : runTitle(run);
  const hasUser = run.events.some((e) => e.payload.type === "user_message");
  return (
    <div className="subagent-view" data-run={run.id}>
      {!hasUser && <div className="sv-bubble">{task}</div>}
      {renderEvents ? renderEvents(run.events) : <RunEvents sessionId={sessionId} events={run.events} busy={!run.done} />}
      {!run.done && (
        <div className="sv-working" role="status">
          {run.status || "Working"}
        </div>
      )}
    </div>
  );
}

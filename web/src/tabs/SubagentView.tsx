// A subagent's own timeline in its tab: its task as a user bubble when its
// events hold no user message, its events, and the working line while it runs.
import type { ReactNode } from "react";
import { useSessionStore } from "../store";
import type { AgentEvent } from "../store/types";
import { runTitle, subagentRuns } from "../panel/more";
import { EventList } from "../session/EventList";

function plainEvent(e: AgentEvent): ReactNode {
  const p = e.payload as Record<string, unknown>;
  if (p.type === "assistant_text" && typeof p.text === "string" && p.text.trim()) return <div className="sv-reply">{p.text}</div>;
  if (p.type === "user_message" && typeof p.text === "string") return <div className="sv-bubble">{p.text}</div>;
  if (p.type === "tool_call_started") {
    const input = (p.input ?? {}) as Record<string, unknown>;
    if (p.name === "SubagentHandback" && typeof input.message === "string") return <div className="sv-reply">{input.message}</div>;
    return <div className="sv-tool">{String(p.title ?? p.name ?? "")}</div>;
  }
  return null;
}

// A run's own events drawn as the timeline draws them; a handback call with a
// text message reads as the run's reply.
export function RunEvents({ sessionId, events, busy }: { sessionId: string; events: AgentEvent[]; busy: boolean }) {
  const handbacks = events.filter((e) => e.payload.type === "tool_call_started" && e.payload.name === "SubagentHandback");
  const plain = events
    .filter((e) => !handbacks.includes(e))
    .map((e) => ({ ...e, subagent: null }));
  return (
    <>
      <EventList sessionId={sessionId} events={plain} busy={busy} />
      {handbacks.map((e) => (
        <div key={e.id}>{plainEvent(e)}</div>
      ))}
    </>
  );
}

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

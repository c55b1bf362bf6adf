// A subagent's own timeline in its tab: its task as a user bubble when its
// events hold no user message, its events, and the working line while it runs.
import { useEffect, useState, type ReactNode } from "react";
import { call, errorText } from "../bridge";
import { sessionStore, useSessions } from "../sessions";
import type { AgentEvent } from "../store/types";
import { runTask, subagentRuns } from "../panel/more";
import { RunEvents } from "./RunEvents";

export function SubagentView({ sessionId, runId, renderEvents }: { sessionId: string; runId: string; renderEvents?: (events: AgentEvent[]) => ReactNode }) {
  const store = sessionStore;
  const transcript = useSessions((s) => s.transcriptStore.transcripts.get(sessionId));
  const events = transcript?.events ?? [];
  const run = subagentRuns(events).find((r) => r.id === runId);
  const input = ((run?.spawn?.payload.input ?? {}) as Record<string, unknown>) ?? {};
  // An fx run that names an agent keeps its events with fx.
  const fxAgent = transcript?.item.harness === "fx" && typeof input.agent === "string" ? input.agent : null;
  const [fx, setFx] = useState<{ events: AgentEvent[]; error: string | null } | null>(null);
  const done = run?.done ?? false;
  useEffect(() => {
    if (!fxAgent) return;
    let gone = false;
    call<AgentEvent[]>("fx_subagent_events", { sessionId, agent: fxAgent }, store.serverOf(sessionId))
      .then((list) => !gone && setFx({ events: list, error: null }))
      .catch((e) => !gone && setFx((old) => ({ events: old?.events ?? [], error: errorText(e) })));
    return () => {
      gone = true;
    };
  }, [fxAgent, sessionId, store, done]);
  if (!run) return <p className="panel-empty">This subagent is not in the loaded messages.</p>;
  const runEvents = fxAgent ? (fx?.events ?? []) : run.events;
  const task = runTask(run);
  const hasUser = runEvents.some((e) => e.payload.type === "user_message");
  return (
    <div className="subagent-view" data-run={run.id}>
      {!hasUser && task && <div className="sv-bubble">{task}</div>}
      {renderEvents ? renderEvents(runEvents) : <RunEvents sessionId={sessionId} events={runEvents} busy={!run.done} />}
      {fx?.error && <p className="panel-error">{fx.error}</p>}
      {transcript?.item.harness === "opencode" && run.done && <OpencodeReply events={events} callId={run.id} />}
      {!run.done && (
        <div className="sv-working" role="status">
          {run.status || "Working"}
        </div>
      )}
    </div>
  );
}

// A finished opencode run's reply is its spawn call's result.
function OpencodeReply({ events, callId }: { events: AgentEvent[]; callId: string }) {
  const done = events.find((e) => e.payload.type === "tool_call_completed" && e.payload.callId === callId);
  const text = (done?.payload.result as { text?: string } | undefined)?.text;
  return text ? <div className="sv-reply">{text}</div> : null;
}

// A run's own events drawn as the timeline draws them.
import type { ReactNode } from "react";
import { EventList } from "../session/EventList";
import type { AgentEvent } from "../store/types";

export function plainEvent(e: AgentEvent): ReactNode {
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
  const plain = events.filter((e) => !handbacks.includes(e)).map((e) => ({ ...e, subagent: null }));
  return (
    <>
      <EventList sessionId={sessionId} events={plain} busy={busy} />
      {handbacks.map((e) => (
        <div key={e.id}>{plainEvent(e)}</div>
      ))}
    </>
  );
}

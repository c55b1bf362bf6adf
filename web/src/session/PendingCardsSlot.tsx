// Stand-in for the question, permission and secret cards until they land:
// each open ask as one line, so the page shows that the agent waits.
import type { AgentEvent } from "../store/types";

export function PendingCards({ requests }: { sessionId: string; requests: AgentEvent[] }) {
  if (requests.length === 0) return null;
  return (
    <div className="tl-cards-standin">
      {requests.map((e) => (
        <div key={e.id} className="tl-row tl-card" data-request={String(e.payload.requestId ?? "")}>
          {e.payload.type === "permission_requested"
            ? `Waiting for permission: ${String(e.payload.title ?? e.payload.toolName ?? "")}`
            : e.payload.type === "questions_asked"
              ? "Waiting for an answer"
              : `Waiting for a secret: ${String(e.payload.label ?? e.payload.name ?? "")}`}
        </div>
      ))}
    </div>
  );
}

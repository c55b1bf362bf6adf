// A plain list of events drawn as the timeline draws them, without
// windowing or the live block (subagent runs, expanded views).
import { useMemo } from "react";

import { sessionStore } from "../sessions";
import type { AgentEvent } from "../store/types";
import { mergeEnv } from "./mergeEnv";
import { RowCtx, type RowContext } from "./rows";
import { TurnView } from "./TurnView";
import { buildModel, isTurnStart } from "./turns";
import "./session.css";

export function EventList({ sessionId, events, busy = false }: { sessionId: string; events: AgentEvent[]; busy?: boolean }) {
  const store = sessionStore;
  const model = useMemo(() => buildModel(events, { busy, liveTasks: new Set() }), [events, busy]);
  const ctx: RowContext = useMemo(() => {
    const seqs = events.filter(isTurnStart).map((e) => e.seq);
    return {
      model,
      sessionId,
      settled: false,
      openTask: (id: string) => store.select(id),
      loadCall: (callId: string) => void store.loadCalls(sessionId, [callId]),
      promptsAfter: (e: AgentEvent) => seqs.filter((s) => s > e.seq).length,
      merge: mergeEnv(store, sessionId),
    };
  }, [model, sessionId, store, events]);
  return (
    <RowCtx.Provider value={ctx}>
      <div className="tl-list tl-plain">
        {model.turns.map((t) => (
          <TurnView key={t.key} turn={t} />
        ))}
      </div>
    </RowCtx.Provider>
  );
}

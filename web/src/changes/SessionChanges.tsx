// The changes views bound to a session: its folder, revisions, busy flag and
// the baseline of its latest message.
import { useMemo } from "react";
import { useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { AgentEvent } from "../store/types";
import { groupOf, openTab, tabStore } from "../tabs/tabs";
import { useTabs } from "../tabs/useTabs";
import { ChangesPanel } from "./ChangesPanel";
import { ChangesView } from "./ChangesView";
import { useChanges } from "./hooks";

// The baseline the latest turn's changes are compared with.
export function latestBaseline(events: readonly AgentEvent[]): string | null {
  for (let i = events.length - 1; i >= 0; i--) {
    const p = events[i].payload;
    if (p.type === "user_message" && typeof p.baseline === "string" && p.baseline) return p.baseline;
  }
  return null;
}

// Completed tool calls and turns: each may have written files.
export function writeCount(events: readonly AgentEvent[]): number {
  let n = 0;
  for (const e of events) if (e.payload.type === "tool_call_completed" || e.payload.type === "turn_completed") n++;
  return n;
}

const NO_EVENTS: AgentEvent[] = [];

function useSessionFacts(sessionId: string) {
  const { item, loaded, status } = useSessions((s) => {
    const item = s.find(sessionId);
    return { item, loaded: s.transcriptStore.transcripts.get(sessionId)?.events, status: item ? s.statusOf(item) : "idle" };
  }, sameFields);
  const events = loaded ?? NO_EVENTS;
  const revision = `${item?.modified ?? ""}|${status}`;
  const writes = useMemo(() => writeCount(events), [events]);
  const baseline = useMemo(() => latestBaseline(events), [events]);
  return { cwd: item?.cwd ?? "", revision, writeRevision: `${revision}|${writes}`, busy: status === "in_progress", baseline };
}

export function SessionChangesView({ sessionId }: { sessionId: string }) {
  const facts = useSessionFacts(sessionId);
  const tabs = useTabs(sessionId);
  const active = tabs.active === "changes" || !!groupOf(tabs, tabs.active)?.members.includes("changes");
  return <ChangesView cwd={facts.cwd} active={active} revision={facts.revision} writeRevision={facts.writeRevision} busy={facts.busy} />;
}

export function SessionChangesPanel({ sessionId }: { sessionId: string }) {
  const facts = useSessionFacts(sessionId);
  const { changes, error } = useChanges(facts.cwd, facts.baseline, null, facts.writeRevision, true, facts.busy);
  return (
    <ChangesPanel
      cwd={facts.cwd}
      baseline={facts.baseline}
      changes={changes}
      error={error}
      onOpenRepo={() => tabStore.update(sessionId, (s) => openTab(s, "changes"))}
    />
  );
}

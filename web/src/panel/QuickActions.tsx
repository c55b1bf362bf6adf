// The quick-action buttons above the composer.
import { useEffect, useState, useSyncExternalStore } from "react";
import { availabilityMachine, sendHold } from "../agents/AgentNotices";
import { useAgentUpdates } from "../agents/updates";
import { call } from "../bridge";
import { useBots } from "../bots";
import { botAt } from "../bots/bots";
import { PREFS, usePref } from "../prefs";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import { toTask } from "../store/sessionStore";
import { actionFacts, handoffFeature, quickActions, readHandoff, type QuickAction, type WorkStatus } from "./quickActions";
import { marksStore } from "../pulls/marks";
import { sessionBranch } from "../pulls/state";
import "./panel.css";

export function QuickActions({ sessionId, cwd, botChat = false }: { sessionId: string | null; cwd?: string | null; botChat?: boolean }) {
  const store = sessionStore;
  const [stored] = usePref(PREFS.handoff);
  const { item, status } = useSessions((s) => {
    const item = sessionId ? s.find(sessionId) : undefined;
    return { item, status: item ? s.statusOf(item) : "idle" };
  }, sameFields);
  const dir = cwd ?? item?.cwd ?? null;
  const updates = useAgentUpdates();
  const holding = item !== undefined && sendHold(updates.running, item.harness, availabilityMachine(item)) !== null;
  const [work, setWork] = useState<WorkStatus | null>(null);
  useSyncExternalStore(marksStore.subscribe, marksStore.getVersion, marksStore.getVersion);
  useEffect(() => {
    setWork(null);
    if (!dir) return;
    let gone = false;
    call<WorkStatus>("work_status", { cwd: dir }, sessionId ? store.serverOf(sessionId) : undefined)
      .then((w) => !gone && setWork(w))
      .catch(() => {});
    return () => {
      gone = true;
    };
    // the working tree changes when a turn ends
  }, [dir, sessionId, status, store]);
  const mark = item ? marksStore.markFor(item.projectPath, sessionBranch(item, work?.branch)) : undefined;
  // None in a bot's chat: a session that runs in a bot's folder.
  const bots = useBots();
  const inBotChat = botChat || (item !== undefined && botAt(bots, item.cwd) !== undefined);
  const actions = quickActions(readHandoff(stored), actionFacts(!!sessionId, inBotChat, work, mark));
  if (!actions.length) return null;
  const run = (action: QuickAction) => {
    if (!sessionId || !item) return;
    call("track_feature", { feature: handoffFeature(action) }).catch(() => {});
    void store.send(toTask(sessionId, item, action.prompt));
  };
  return (
    <div className="quick-actions" role="toolbar" aria-label="Quick actions">
      {actions.map((a) => (
        <button key={a.id} type="button" className="quick-action" data-action={a.id} disabled={!sessionId || holding} onClick={() => run(a)}>
          {a.label}
        </button>
      ))}
    </div>
  );
}

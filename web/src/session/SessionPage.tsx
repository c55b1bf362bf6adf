// The session page: the selected task's timeline, its cards and live lines,
// and the composer under them.
import { Composer } from "../composer/Composer";
import { NewTask } from "../composer/NewTask";
import { QuickActions } from "../panel/QuickActions";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import { LOCAL, serverOfSession } from "../bridge";
import { serverList } from "../bridge/servers";
import { useStore } from "../prefs";
import { AwayPlaceholder } from "../machines/MachineNotices";
import { Timeline } from "./Timeline";
import "./session.css";

export const TASK_GONE = "This task is gone.";
export const WORKTREE_GONE = "This task's worktree was deleted.";

export function PaneGone({ text }: { text: string }) {
  return (
    <div className="session-page">
      <div className="session-empty">
        <span className="session-gone">{text} Pick another.</span>
      </div>
    </div>
  );
}

// `sessionId`: a pane or tab of its own; the selected session otherwise.
export function SessionPage({ sessionId }: { sessionId?: string } = {}) {
  const { id, transcript, item, busy, gone } = useSessions((s) => {
    const id = sessionId ?? s.selectionStore.selected;
    const transcript = id ? s.transcriptStore.transcripts.get(id) : undefined;
    const item = (id ? s.find(id) : undefined) ?? transcript?.item;
    return { id, transcript, item, busy: item ? s.statusOf(item) === "in_progress" : false, gone: !!sessionId && s.isGone(sessionId) };
  }, sameFields);
  const servers = useStore(serverList);
  const machine = id ? serverOfSession(id) : LOCAL;
  const far = machine === LOCAL ? undefined : servers.find((s) => s.id === machine);
  const away = far !== undefined && far.status !== "connected";
  // A pane or tab of its own outlives its task; the selection does not.
  if (gone) return <PaneGone text={TASK_GONE} />;
  return (
    <div className="session-page" data-selected={id ?? undefined}>
      {transcript ? (
        <Timeline store={sessionStore} transcript={transcript} busy={busy} settled={item?.archived === true} />
      ) : (
        <div className="session-empty">
          {id && away ? <AwayPlaceholder sessionId={id} /> : id ? <span className="session-loading">Loading…</span> : <NewTask />}
        </div>
      )}
      {id && (
        <div className="session-composer" data-session={id}>
          <QuickActions sessionId={id} />
          <Composer sessionId={id} />
        </div>
      )}
    </div>
  );
}

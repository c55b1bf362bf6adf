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

// `sessionId`: a pane or tab of its own; the selected session otherwise.
export function SessionPage({ sessionId }: { sessionId?: string } = {}) {
  const { id, transcript, item, busy } = useSessions((s) => {
    const id = sessionId ?? s.selected;
    const transcript = id ? s.transcripts.get(id) : undefined;
    const item = (id ? s.find(id) : undefined) ?? transcript?.item;
    return { id, transcript, item, busy: item ? s.statusOf(item) === "in_progress" : false };
  }, sameFields);
  const servers = useStore(serverList);
  const machine = id ? serverOfSession(id) : LOCAL;
  const far = machine === LOCAL ? undefined : servers.find((s) => s.id === machine);
  const away = far !== undefined && far.status !== "connected";
  return (
    <div className="session-page" data-selected={id ?? undefined}>
      {transcript ? (
        <Timeline store={sessionStore} transcript={transcript} busy={busy} settled={item?.archived === true} />
      ) : (
        <div className="session-empty">
          {id && away ? (
            <AwayPlaceholder sessionId={id} connecting={far?.status === "connecting"} />
          ) : id ? (
            <span className="session-loading">Loading…</span>
          ) : (
            <NewTask />
          )}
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

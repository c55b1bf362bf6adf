// The session page: the selected task's timeline, its cards and live lines,
// and the composer under them.
import { Composer } from "../composer/Composer";
import { NewTask } from "../composer/NewTask";
import { QuickActions } from "../panel/QuickActions";
import { useSessionStore } from "../store";
import { LOCAL, serverOfSession } from "../bridge";
import { serverList } from "../bridge/servers";
import { useStore } from "../prefs";
import { AwayPlaceholder } from "../machines/MachineNotices";
import { Timeline } from "./Timeline";
import "./session.css";

// `sessionId`: a pane or tab of its own; the selected session otherwise.
export function SessionPage({ sessionId }: { sessionId?: string } = {}) {
  const store = useSessionStore();
  const id = sessionId ?? store.selected;
  const transcript = id ? store.transcripts.get(id) : undefined;
  const item = (id ? store.find(id) : undefined) ?? transcript?.item;
  const busy = item ? store.statusOf(item) === "in_progress" : false;
  const servers = useStore(serverList);
  const machine = id ? serverOfSession(id) : LOCAL;
  const far = machine === LOCAL ? undefined : servers.find((s) => s.id === machine);
  const away = far !== undefined && far.status !== "connected";
  return (
    <div className="session-page" data-selected={id ?? undefined}>
      {transcript ? (
        <Timeline store={store} transcript={transcript} busy={busy} settled={item?.archived === true} />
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

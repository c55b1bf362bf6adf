// A bot's chat in the main sheet: its transcript as a conversation, with
// the composer's slot under it as on any session page.
import { useEffect, useMemo } from "react";
import { useStore } from "../prefs";
import { EventRow, Reactions, RowCtx, type RowContext } from "../session/rows";
import { mergeEnv } from "../session/mergeEnv";
import { buildModel, isTurnStart } from "../session/turns";
import { sessionStore, useSessions } from "../sessions";
import { sameFields, sameItems } from "../store/select";
import { taskFocus } from "./focus";
import { PendingCards } from "../cards";
import { BotChat } from "./BotChat";
import { Composer } from "../composer/Composer";
import { BotRequests, REQUEST_DESCRIPTION_MAX, type WaitingTask } from "./BotRequests";
import { buildChatItems } from "./items";
import { workingLabel } from "./working";
import { useBots } from "../bots";
import { botAt, botChats } from "../bots/bots";
import { botTaskRows } from "../bots/tasks";
import { WaitingCard } from "../bots/WaitingCard";
import { AwayPlaceholder } from "../machines/MachineNotices";

export function BotChatPage({ sessionId }: { sessionId: string }) {
  const store = sessionStore;
  const { transcript, listed, stream, visible, asking, error, away, running } = useSessions((s) => {
    const transcript = s.transcriptStore.transcripts.get(sessionId);
    const item = s.find(sessionId) ?? transcript?.item;
    return {
      transcript,
      listed: s.find(sessionId),
      stream: s.transcriptStore.stream.get(sessionId),
      visible: s.visibleItems(),
      asking: s.asking(),
      error: s.selectionStore.error,
      // Unheard, the chat shows what it last knew, as the task list does,
      // and says why; it is drawn again as its machine comes and goes.
      away: s.awayNote(s.serverOf(sessionId)),
      running: !!item && s.statusOf(item) === "in_progress",
    };
  }, sameFields);
  const events = transcript?.events;
  const items = useMemo(() => buildChatItems(events ?? []), [events]);
  const item = listed ?? transcript?.item;
  const bots = useBots();
  const bot = item ? botAt(bots, item.cwd) : undefined;
  // The chat's tasks followed down, and for a bot the tasks of its earlier
  // chats too; settled tasks and routine runs are left out, newest first.
  const chatIds = bot ? botChats(visible, bot).map((c) => c.sessionId) : [];
  const waitingRows = botTaskRows(visible, chatIds.includes(sessionId) ? chatIds : [...chatIds, sessionId], {
    status: (i) => store.statusOf(i),
    asking,
    background: () => false,
    serving: () => [],
  }).filter((r) => r.asking);
  const waitingEvents = useSessions((s) => waitingRows.map((r) => s.transcriptStore.transcripts.get(r.item.sessionId)?.events ?? null), sameItems);
  const waiting: WaitingTask[] = waitingRows.map((r, n) => ({ sessionId: r.item.sessionId, title: r.item.title, events: waitingEvents[n] }));
  const focus = useStore(taskFocus);
  const settled = item?.archived === true;
  const model = useMemo(() => buildModel(events ?? [], { busy: false, liveTasks: new Set() }), [events]);
  const promptSeqs = useMemo(() => (events ?? []).filter(isTurnStart).map((e) => e.seq), [events]);
  const rowContext: RowContext = useMemo(
    () => ({
      model,
      sessionId,
      settled,
      botChat: true,
      openTask: (id: string) => store.select(id),
      loadCall: (callId: string) => void store.loadCalls(sessionId, [callId]),
      promptsAfter: (e) => promptSeqs.filter((seq) => seq > e.seq).length,
      merge: mergeEnv(store, sessionId),
    }),
    [model, sessionId, settled, store, promptSeqs],
  );
  const missing = waiting
    .filter((t) => t.events === null)
    .map((t) => t.sessionId)
    .join(" ");
  useEffect(() => {
    for (const id of missing.split(" ").filter(Boolean)) store.prefetch(id);
  }, [missing, store]);
  return (
    <div className="session-page bot-chat-page" data-selected={sessionId}>
      {model.pending.length > 0 && (
        <div className="bc-own-cards">
          <PendingCards sessionId={sessionId} requests={model.pending} />
        </div>
      )}
      <BotRequests
        tasks={waiting}
        open={(id) => store.select(id)}
        renderCard={(t) => <PendingCards sessionId={t.sessionId} requests={t.events} rank={1} descriptionMax={REQUEST_DESCRIPTION_MAX} first />}
      />
      {away !== null && (
        <p className="bc-away" role="status">
          {`${away} · last known state`}
        </p>
      )}
      <div className="bc-scroller">
        {!transcript && away !== null && <AwayPlaceholder sessionId={sessionId} />}
        <RowCtx.Provider value={rowContext}>
          <BotChat
            sessionId={sessionId}
            items={items}
            streaming={running && stream?.type === "text" ? stream.text : null}
            working={running ? workingLabel(stream, events ?? []) : null}
            titleOf={(id) => store.find(id)?.title}
            openSession={(id) => store.select(id)}
            renderReaction={(messageId) => <Reactions messageId={messageId} />}
            renderEvent={(event) => <EventRow item={event} />}
            focus={focus?.chat === sessionId ? focus : null}
          />
        </RowCtx.Provider>
      </div>
      {bot && <WaitingCard bot={bot} chatId={sessionId} />}
      {error && (
        <p className="error-line session-error" role="alert">
          {error}
        </p>
      )}
      <div className="session-composer" data-session={sessionId}>
        <Composer sessionId={sessionId} />
      </div>
    </div>
  );
}

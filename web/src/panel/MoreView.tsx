// The side panel's "More" view: the to-do list, subagents and background
// tasks with their stop buttons, older subagents read page by page, and the
// session's attachments.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText, isUnknownCommand } from "../bridge";
import { relativeAge } from "../frame/format";
import type { AgentEvent } from "../store/types";
import { tabStore, openTab } from "../tabs/tabs";
import { RunEvents } from "../tabs/RunEvents";
import { openViewer } from "../viewer/viewer";
import { BotLibrary, BotRoutines } from "../botchat/BotLists";
import {
  attachments,
  canStop,
  completedSubagents,
  moreSections,
  runDetail,
  runTitle,
  subagentRuns as subagentRunsOf,
  todoList,
  type Attachment,
  type Run,
} from "./more";

const RETRIES_S = [1, 2, 4, 8, 16];
const PAGE = 10;

interface OlderRun {
  id: string;
  sessionId: string;
  taskId?: string | null;
  label?: string | null;
  description?: string | null;
  startedAt: string;
  endedAt?: string | null;
}

function RunRow({ run, sessionId, live, openTabKey }: { run: Run; sessionId: string; live: boolean; openTabKey: (key: string) => void }) {
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ownTimeline = !run.shell && run.events.length > 0;
  const title = runTitle(run);
  const stop = async () => {
    try {
      await call("stop_task", { sessionId, taskId: run.taskId });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <li className="run" data-run={run.id} data-done={run.done || undefined}>
      <button
        type="button"
        className="run-line"
        aria-expanded={ownTimeline ? undefined : open}
        onClick={() => {
          if (ownTimeline) {
            if (run.done) openTabKey(`subagent:${run.id}`);
            return;
          }
          setOpen(!open);
        }}
      >
        <span className="run-mark" aria-hidden="true">
          {run.shell ? "$" : run.done ? "✓" : "•"}
        </span>
        <span className="run-title">{title}</span>
        {(run.model || run.effort) && <span className="run-model">{[run.model, run.effort].filter(Boolean).join(" · ")}</span>}
        {!run.done && run.status && <span className="run-status">{run.status}</span>}
        {run.last && <span className="run-age">{relativeAge(run.last)}</span>}
      </button>
      {canStop(run, live) && (
        <button type="button" className="run-stop" onClick={() => void stop()}>
          {run.shell ? "Stop this task" : "Stop this subagent"}
        </button>
      )}
      {open && (
        <div className="run-detail">
          <pre>{runDetail(run)}</pre>
          <RunEvents sessionId={sessionId} events={run.events} busy={!run.done} />
        </div>
      )}
      {error && <div className="panel-error">{error}</div>}
    </li>
  );
}

export function OlderSubagents({ sessionId, also, live, shown }: { sessionId: string; also: string[]; live: string[]; shown: Set<string> }) {
  const [runs, setRuns] = useState<OlderRun[]>([]);
  const [next, setNext] = useState<unknown>(null);
  const [more, setMore] = useState(false);
  const [open, setOpen] = useState(false);
  const [failed, setFailed] = useState(false);
  const read = useCallback(
    async (cursor: unknown) => {
      const page = await call<{ runs: OlderRun[]; next: unknown }>("list_subagents", { sessionId, also, cursor, limit: PAGE, live });
      setRuns((old) => {
        const have = new Set(old.map((r) => r.id));
        return [...old, ...page.runs.filter((r) => !have.has(r.id))];
      });
      setNext(page.next ?? null);
      setMore(!!page.next);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the lists' ids, not by each new array of them
    [sessionId, also.join("\n"), live.join("\n")],
  );
  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    setRuns([]);
    const attempt = (n: number) => {
      // A read nobody asked for fails quietly once its retries are spent.
      read(null).catch(() => {
        if (gone) return;
        if (n < RETRIES_S.length) timer = setTimeout(() => attempt(n + 1), RETRIES_S[n] * 1000);
      });
    };
    attempt(0);
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [read]);
  const older = runs.filter((r) => !shown.has(r.id));
  const finished = older.filter((r) => r.endedAt);
  const running = older.filter((r) => !r.endedAt);
  const folded = completedSubagents(finished.length, more, open);
  if (!older.length && !more) return null;
  return (
    <div className="older-runs">
      {running.map((r) => (
        <div key={r.id} className="run-line">
          {r.description || r.label || "Subagent"}
        </div>
      ))}
      {finished.length > 0 && (
        <div className="run-line">
          <span className="run-count">{folded.count}</span>{" "}
          <button type="button" className="panel-link" onClick={() => setOpen(!open)}>
            {folded.toggle}
          </button>
        </div>
      )}
      {open &&
        finished.map((r) => (
          <div key={r.id} className="run-line run-older">
            <span className="run-mark">✓</span> {r.description || r.label || "Subagent"}{" "}
            <span className="run-age">{relativeAge(r.endedAt ?? r.startedAt)}</span>
          </div>
        ))}
      {more && (
        <button
          type="button"
          className="panel-link"
          onClick={() => {
            setFailed(false);
            read(next).catch(() => setFailed(true));
          }}
        >
          Load more
        </button>
      )}
      {failed && <div className="panel-error">Couldn&apos;t load more. Try again</div>}
    </div>
  );
}

function Attachments({ sessionId, events, olderBefore }: { sessionId: string; events: AgentEvent[]; olderBefore: number | null }) {
  const loaded = attachments(events);
  const [older, setOlder] = useState<Attachment[]>([]);
  const [before, setBefore] = useState<number | null>(olderBefore);
  const [count, setCount] = useState(PAGE);
  const [who, setWho] = useState<"all" | "you" | "ai">("all");
  const [error, setError] = useState(false);
  const busy = useRef(false);
  const all = [...loaded, ...older.filter((o) => !loaded.some((l) => l.key === o.key))];
  const mixed = all.some((a) => a.mine) && all.some((a) => !a.mine);
  const filtered = all.filter((a) => who === "all" || (who === "you" ? a.mine : !a.mine));
  const startReached = before === null;
  const loadMore = async () => {
    if (busy.current) return;
    busy.current = true;
    setError(false);
    try {
      let found = 0;
      let at = before;
      const got: Attachment[] = [];
      while (found < PAGE && at !== null) {
        let page: { events: AgentEvent[]; olderBefore: number | null };
        try {
          page = await call("list_attachments", { sessionId, before: at, limit: PAGE });
        } catch (e) {
          if (!isUnknownCommand(e)) throw e;
          page = await call("get_session_page", { sessionId, before: at, turns: 16 });
        }
        const more = attachments(page.events);
        got.push(...more);
        found += more.length;
        at = page.olderBefore ?? null;
      }
      setOlder((o) => [...o, ...got]);
      setBefore(at);
      setCount((c) => c + PAGE);
    } catch {
      setError(true);
    } finally {
      busy.current = false;
    }
  };
  return (
    <section className="more-section" aria-label="Attachments">
      <h4>Attachments</h4>
      {mixed && (
        <div className="attach-filter" role="group" aria-label="Show attachments from">
          {(["all", "you", "ai"] as const).map((w) => (
            <button key={w} type="button" aria-pressed={who === w} onClick={() => setWho(w)}>
              {w === "all" ? "All" : w === "you" ? "You" : "AI"}
            </button>
          ))}
        </div>
      )}
      {filtered.length === 0 && <p className="panel-empty">{startReached ? "None yet." : "None in recent messages."}</p>}
      <ul className="attach-list">
        {filtered.slice(0, count).map((a) => (
          <li key={a.key}>
            <button
              type="button"
              className="attach"
              data-kind={a.video ? "recording" : "image"}
              onClick={() => openViewer({ path: a.path, url: a.url, name: a.name, video: a.video })}
            >
              <span className="attach-name">{a.name}</span>
              {a.mine && <span className="attach-who">You</span>}
              {a.at && <span className="run-age">{relativeAge(a.at)}</span>}
            </button>
          </li>
        ))}
      </ul>
      {(filtered.length > count || !startReached) && (
        <button type="button" className="panel-link" onClick={() => (filtered.length > count ? setCount(count + PAGE) : void loadMore())}>
          Load more
        </button>
      )}
      {error && <p className="panel-error">Couldn't load more. Try again</p>}
    </section>
  );
}

export function MoreView({
  sessionId,
  events,
  olderBefore,
  live,
  related = [],
  bot,
}: {
  sessionId: string;
  events: AgentEvent[];
  olderBefore: number | null;
  live: boolean;
  related?: string[];
  // In a bot's chat: the bot whose library and routines end the view.
  bot?: { botId: string; server: string; running: boolean };
}) {
  const todos = todoList(events);
  const runs = subagentRunsOf(events);
  const { subagents, background } = moreSections(runs);
  const openTabKey = (key: string) => tabStore.update(sessionId, (s) => openTab(s, key));
  const stopAll = (list: Run[]) => {
    for (const r of list) if (canStop(r, live)) call("stop_task", { sessionId, taskId: r.taskId }).catch(() => {});
  };
  const liveIds = runs.filter((r) => !r.done).map((r) => r.taskId ?? r.id);
  return (
    <div className="more-view">
      {todos.length > 0 && (
        <section className="more-section" aria-label="To-do list">
          <ul className="todo-list">
            {todos.map((t) => (
              <li key={t.id} data-status={t.status}>
                <span className="todo-mark" aria-hidden="true">
                  {t.status === "completed" ? "✓" : t.status === "in_progress" ? "◐" : "○"}
                </span>
                {t.content}
              </li>
            ))}
          </ul>
        </section>
      )}
      {[["Subagents", subagents] as const, ["Background tasks", background] as const].map(([title, list]) =>
        list.length > 0 || title === "Subagents" ? (
          <section key={title} className="more-section" aria-label={title}>
            {(list.length > 0 || title === "Background tasks") && (
              <h4>
                {title}
                {list.length > 1 && <span className="more-count">{list.length}</span>}
                {list.filter((r) => canStop(r, live)).length > 1 && (
                  <button type="button" className="panel-link" onClick={() => stopAll(list)}>
                    Stop all
                  </button>
                )}
              </h4>
            )}
            <ul className="run-list">
              {list.map((r) => (
                <RunRow key={r.id} run={r} sessionId={sessionId} live={live} openTabKey={openTabKey} />
              ))}
            </ul>
            {title === "Subagents" && <OlderSubagents sessionId={sessionId} also={related} live={liveIds} shown={new Set(runs.map((r) => r.id))} />}
          </section>
        ) : null,
      )}
      <Attachments sessionId={sessionId} events={events} olderBefore={olderBefore} />
      {bot && <BotLibrary botId={bot.botId} server={bot.server} running={bot.running} />}
      {bot && <BotRoutines botId={bot.botId} server={bot.server} />}
    </div>
  );
}

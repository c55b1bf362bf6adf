// "Waiting on you" at the foot of a bot's chat: the bot's stalled tasks,
// each opening to what the bot last said about it.
import { useEffect, useState } from "react";
import { call, errorText } from "../bridge";
import { relativeAge } from "../frame/format";
import { platform } from "../frame/platform";
import { Markdown } from "../markdown/Markdown";
import { BADGE_LABELS, badgeOf } from "../pulls/state";
import { sessionStore } from "../sessions";
import { openTab, tabStore } from "../tabs/tabs";
import { BotFace } from "./BotFace";
import { runPrAction } from "../pulls/usePullRequests";
import { mergeAccess } from "../session/mergeAccess";
import { MERGE_STILL_RUNNING } from "../session/mergeCard";
import { expandStall, mergeFromHere, openTaskHint, stallMergeBlocked } from "./stallRow";
import type { Bot } from "./bots";
import type { Stall } from "./stallWatch";
import { useStallWatch } from "./watchStore";
import "./tasks.css";

export const REPLY_WAIT_MS = 8_000;
export const SHOWN_ROWS = 5;
export const NOTHING_YET = "Nothing from the bot about this task yet.";

// The bot's last word about a task, or null after the wait.
export async function taskReply(chatId: string, taskId: string, server: string, waitMs = REPLY_WAIT_MS): Promise<string | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), waitMs)));
  const asked = call<string | null>("bot_task_reply", { sessionId: chatId, taskId }, server)
    .then((t) => (typeof t === "string" && t.trim() ? t : null))
    .catch(() => null);
  try {
    return await Promise.race([asked, late]);
  } finally {
    clearTimeout(timer);
  }
}

function StallRow({ stall, chatId, open, toggle, collapse }: { stall: Stall; chatId: string; open: boolean; toggle: () => void; collapse: () => void }) {
  const store = sessionStore;
  const [reply, setReply] = useState<string | null | undefined>(undefined);
  const [merging, setMerging] = useState<string | null>(null);
  const item = stall.item;
  const badge = stall.pr ? badgeOf(stall.pr) : null;
  const reachable = !stall.offline;
  const openTask = () => {
    tabStore.update(chatId, (s) => openTab(s, `task:${item.sessionId}`));
    store.prefetch(item.sessionId);
  };
  const onClick = async (e: React.MouseEvent) => {
    if ((e.metaKey || e.ctrlKey) && reachable) {
      store.select(item.sessionId);
      return;
    }
    toggle();
    if (open) return;
    setReply(undefined);
    await expandStall({ ask: () => taskReply(chatId, item.sessionId, store.serverOf(chatId)), reachable, show: setReply, collapse, openTask });
  };
  // A task of an unreachable machine merges from here through its
  // repository, when this machine's GitHub account may merge there.
  const repo = mergeFromHere(stall);
  const [access, setAccess] = useState(() => (repo ? mergeAccess.fresh(`github:${repo}`) : undefined));
  useEffect(() => {
    if (!repo) return;
    let gone = false;
    void mergeAccess.check(`github:${repo}`).then((a) => !gone && setAccess(a));
    return () => {
      gone = true;
    };
  }, [repo]);
  const blocked = stallMergeBlocked(stall, access);
  const merge = async (e: React.MouseEvent) => {
    e.stopPropagation();
    if (!stall.pr) return;
    try {
      if (repo) {
        const now = await mergeAccess.check(`github:${repo}`, true);
        setAccess(now);
        const refused = stallMergeBlocked(stall, now);
        if (refused) throw new Error(refused);
        if (!(await runPrAction(`github:${repo}`, item.projectPath, "merge", stall.pr.number, "squash"))) throw new Error(MERGE_STILL_RUNNING);
      } else {
        await call("merge_pr", { cwd: item.cwd, number: stall.pr.number, method: "squash" }, store.serverOf(item.sessionId));
      }
      setMerging(null);
    } catch (err) {
      setMerging(errorText(err));
    }
  };
  const under = stall.need || (stall.kind === "waiting" ? "Waiting for your reply" : null);
  return (
    <li className="wait-row" data-key={stall.key} data-kind={stall.kind} data-open={open || undefined}>
      <div className="wait-line" role="button" tabIndex={0} onClick={(e) => void onClick(e)} onKeyDown={(e) => e.key === "Enter" && openTask()}>
        <BotFace seed={item.sessionId} size={18} />
        <span className="wait-text">
          <span className="wait-title">{item.title || "Task"}</span>
          {under && <span className="wait-need">{under}</span>}
        </span>
        {stall.pr && badge && (
          <span className="tasks-pr" data-badge={badge} title={`Pull request #${stall.pr.number} · ${BADGE_LABELS[badge]}`}>
            #{stall.pr.number}
          </span>
        )}
        {reachable && (
          <button
            type="button"
            className="wait-open"
            title={openTaskHint(platform().mac)}
            onClick={(e) => {
              e.stopPropagation();
              openTask();
            }}
          >
            Open task
          </button>
        )}
        {stall.kind === "ready" &&
          (stall.checking ? (
            <span className="wait-checking" title="GitHub is checking whether this can merge">
              Checking…
            </span>
          ) : (
            blocked === null && (
              <button type="button" className="wait-merge" onClick={(e) => void merge(e)} title={merging ?? undefined}>
                Merge
              </button>
            )
          ))}
        {stall.offline ? (
          <span className="wait-offline" title={offlineTip(stall.offline, blocked)} aria-label={offlineTip(stall.offline, blocked)}>
            ⚠
          </span>
        ) : (
          <span className="wait-age">{relativeAge(stall.since || Date.parse(item.modified))}</span>
        )}
      </div>
      {open && (
        <div className="wait-reply">
          {reply === undefined ? (
            <div className="wait-skeleton" aria-label="Loading">
              <span />
              <span />
            </div>
          ) : reply === null ? (
            <p className="wait-nothing">{NOTHING_YET}</p>
          ) : (
            <Markdown text={reply} />
          )}
        </div>
      )}
    </li>
  );
}

// The unreachable task's icon: its machine's state, and on the next line why
// it cannot be merged from here, when it cannot.
export function offlineTip(offline: string, blocked: string | null): string {
  const tip = `${offline} · last known state`;
  return blocked !== null && blocked !== offline ? `${tip}\n${blocked}` : tip;
}

export function WaitingCard({ bot, chatId }: { bot: Bot; chatId: string }) {
  const watch = useStallWatch();
  const stalls = watch.cardStalls(bot.id);
  const [all, setAll] = useState(false);
  const [openKey, setOpenKey] = useState<string | null>(null);
  if (stalls.length === 0) return null;
  const shown = all ? stalls : stalls.slice(0, SHOWN_ROWS);
  return (
    <section className="wait-card" aria-label="Waiting on you">
      <header className="wait-head">
        <h4>Waiting on you</h4>
        <button type="button" className="wait-dismiss" onClick={() => watch.dismiss(stalls.map((s) => s.key))}>
          Dismiss
        </button>
      </header>
      <ul className="wait-list">
        {shown.map((s) => (
          <StallRow
            key={s.key}
            stall={s}
            chatId={chatId}
            open={openKey === s.key}
            toggle={() => setOpenKey((k) => (k === s.key ? null : s.key))}
            collapse={() => setOpenKey((k) => (k === s.key ? null : k))}
          />
        ))}
      </ul>
      {stalls.length > SHOWN_ROWS && (
        <button type="button" className="wait-more" onClick={() => setAll(!all)}>
          {all ? "Show less" : `Show ${stalls.length - SHOWN_ROWS} more`}
        </button>
      )}
    </section>
  );
}

// A bot's chat drawn as a conversation.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { call, errorText } from "../bridge";
import { Markdown } from "../markdown/Markdown";
import type { AgentEvent } from "../store/types";
import { focusRange, learnedLabel, talkLabel, talkSessions, type ChatItem } from "./items";
import { FOCUS_HIGHLIGHT_MS, focusScrollTop, type TaskFocus } from "./focus";
import { needsTimeLine, timeLabel } from "./timeLine";
import type { Avatar } from "./face";
import { currentBots } from "../bots";
import { botAvatar } from "../bots/bots";
import { BotFace, FacePicture } from "../bots/BotFace";
import "./botchat.css";

export interface BotChatProps {
  sessionId: string;
  items: ChatItem[];
  now?: number;
  // The chat was unread when it was opened: "NEW" before the first reply
  // after the user's last message.
  unreadOnOpen?: boolean;
  // The streaming reply, or the working line's label, while the chat runs.
  streaming?: string | null;
  working?: string | null;
  titleOf?: (sessionId: string) => string | undefined;
  botName?: (botId: string) => string | undefined;
  openSession?: (sessionId: string) => void;
  openBot?: (botId: string) => void;
  renderReply?: (text: string) => ReactNode;
  renderEvent?: (event: AgentEvent) => ReactNode;
  // The reaction control under a reply (keyed by its event id).
  renderReaction?: (messageId: string) => ReactNode;
  // Show what a task reported: its items wrapped, scrolled to and lit.
  focus?: TaskFocus | null;
}

// The items of a focus request, scrolled 12 pixels below the scroller's top
// and highlighted for 1.6 seconds.
function Focused({ focus, children }: { focus: TaskFocus; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [lit, setLit] = useState(true);
  useEffect(() => {
    setLit(true);
    const el = box.current;
    let scroller = el?.parentElement ?? null;
    while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
    if (el && scroller) {
      scroller.scrollTop = focusScrollTop(scroller.scrollTop, scroller.getBoundingClientRect().top, el.getBoundingClientRect().top);
    }
    const off = setTimeout(() => setLit(false), FOCUS_HIGHLIGHT_MS);
    return () => clearTimeout(off);
  }, [focus.at]);
  return (
    <div ref={box} className="bc-focus" data-task={focus.task} data-lit={lit || undefined}>
      {children}
    </div>
  );
}

// A bot's face wears its avatar; a task's is its seed's own.
function faceAvatar(seed: string): Avatar | null {
  const bot = currentBots().find((b) => b.id === seed);
  return bot ? botAvatar(bot) : null;
}

// A bot's or task's face beside its lines; `picture` shows it with no motion.
export function Face({ name, seed, picture }: { name: string; seed?: string; picture?: boolean }) {
  const Drawn = picture ? FacePicture : BotFace;
  return (
    <span className="bc-face" title={name}>
      <Drawn seed={seed ?? name} avatar={faceAvatar(seed ?? name)} size={18} />
    </span>
  );
}

function Learned({ sessionId, item }: { sessionId: string; item: Extract<ChatItem, { kind: "learned" }> }) {
  const [open, setOpen] = useState(false);
  const [diff, setDiff] = useState<{ path: string; before: string; after: string } | null>(null);
  const [undone, setUndone] = useState(item.undone);
  const [error, setError] = useState<string | null>(null);
  const toggle = async () => {
    setOpen(!open);
    if (open || diff) return;
    try {
      setDiff(await call("bot_learned_diff", { sessionId, commit: item.commit, path: item.file.path }));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const undo = async () => {
    try {
      await call("bot_undo_learned", { sessionId, commit: item.commit, path: item.file.path });
      setUndone(true);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div className="bc-learned" data-undone={undone || undefined}>
      <button type="button" className="bc-learned-line" aria-expanded={open} onClick={() => void toggle()}>
        <span className="bc-learned-label">{learnedLabel(item.file)}</span> <span>{item.file.summary}</span>
      </button>
      {undone ? (
        <span className="bc-undone">Undone</span>
      ) : (
        <button type="button" className="bc-link" onClick={() => void undo()}>
          Undo
        </button>
      )}
      {open && diff && (
        <div className="bc-diff">
          <div className="bc-diff-path">{diff.path}</div>
          <pre className="bc-diff-before">{diff.before}</pre>
          <pre className="bc-diff-after">{diff.after}</pre>
        </div>
      )}
      {error && <div className="bc-error">{error}</div>}
    </div>
  );
}

function Talk({ item, props }: { item: Extract<ChatItem, { kind: "talk" }>; props: BotChatProps }) {
  const [open, setOpen] = useState(false);
  const sessions = talkSessions(item);
  const single = sessions.length === 1 && item.items.every((i) => i.kind === "sent");
  const title = (id: string) => {
    const report = item.items.find((i) => i.kind === "report" && i.sessionId === id);
    return props.titleOf?.(id) ?? (report?.kind === "report" ? report.title : undefined) ?? "Task";
  };
  return (
    <div className="bc-talk">
      <button
        type="button"
        className="bc-talk-head"
        aria-expanded={single ? undefined : open}
        onClick={() => (single ? props.openSession?.(sessions[0]) : setOpen(!open))}
      >
        <span>{talkLabel(item)}</span>
        {sessions.map((id) => (
          <span key={id} className="bc-talk-task" title={title(id)}>
            <Face name={title(id)} seed={id} />
            {sessions.length === 1 && <span>{title(id)}</span>}
          </span>
        ))}
      </button>
      {open && (
        <ul className="bc-talk-list">
          {item.items.map((i) =>
            i.kind === "report" ? (
              <li key={i.key} className="bc-bubble bc-report">
                {i.text}
              </li>
            ) : (
              <li key={i.key} className="bc-sent">
                {i.text}
              </li>
            ),
          )}
        </ul>
      )}
    </div>
  );
}

function firstNewReply(items: ChatItem[]): number {
  let lastUser = -1;
  items.forEach((i, n) => {
    if (i.kind === "user") lastUser = n;
  });
  return items.findIndex((i, n) => n > lastUser && i.kind === "assistant");
}

export function BotChat(props: BotChatProps) {
  const { items, sessionId } = props;
  const now = props.now ?? Date.now();
  const reply = props.renderReply ?? ((text: string) => <Markdown text={text} />);
  const newAt = props.unreadOnOpen ? firstNewReply(items) : -1;
  let previous: number | null = null;
  const range = props.focus ? focusRange(items, props.focus.task) : null;
  const all: ReactNode[] = [];
  let rows = all;
  items.forEach((item, n) => {
    if (range && n === range.start) rows = [];
    const at = item.ts ? Date.parse(item.ts) : null;
    if (needsTimeLine(at, previous) && at !== null) {
      rows.push(
        <div key={`time:${item.key}`} className="bc-time" role="separator">
          {timeLabel(at, now)}
        </div>,
      );
    }
    if (at !== null) previous = at;
    if (n === newAt) {
      rows.push(
        <div key="new" className="bc-new" role="separator" aria-label="New messages">
          NEW
        </div>,
      );
    }
    rows.push(
      <div key={item.key} className={`bc-item bc-${item.kind}`}>
        {drawItem(item, items[n - 1], props, sessionId, reply)}
      </div>,
    );
    if (range && props.focus && n === range.end - 1) {
      all.push(
        <Focused key={`focus:${item.key}`} focus={props.focus}>
          {rows}
        </Focused>,
      );
      rows = all;
    }
  });
  return (
    <div className="bc" data-session={sessionId}>
      {all}
      {props.streaming ? (
        <div className="bc-item bc-assistant bc-streaming">{reply(props.streaming)}</div>
      ) : props.working ? (
        <div className="bc-working" role="status">
          {props.working}
        </div>
      ) : null}
    </div>
  );
}

function drawItem(item: ChatItem, before: ChatItem | undefined, props: BotChatProps, sessionId: string, reply: (text: string) => ReactNode): ReactNode {
  switch (item.kind) {
    case "user":
      return (
        <div className="bc-bubble bc-user-bubble">
          {item.text}
          {item.reaction && <span className="bc-reaction">{item.reaction}</span>}
        </div>
      );
    case "assistant":
      return (
        <div className={before?.kind === "assistant" ? "bc-reply bc-close" : "bc-reply"}>
          {reply(item.text)}
          {props.renderReaction?.(item.event.id)}
        </div>
      );
    case "botMessage": {
      const name = props.botName?.(item.botId) ?? item.title;
      return (
        <>
          <button type="button" className="bc-from" onClick={() => props.openBot?.(item.botId)}>
            {item.reply ? "Reply from" : "Message from"} <Face name={name} seed={item.botId} /> {name}
          </button>
          <div className="bc-bubble">{item.text}</div>
        </>
      );
    }
    case "botSent": {
      const name = (item.botId && props.botName?.(item.botId)) || item.bot;
      return (
        <button type="button" className="bc-from" onClick={() => item.botId && props.openBot?.(item.botId)}>
          Messaged <Face name={name} seed={item.botId ?? item.bot} /> {name}
        </button>
      );
    }
    case "talk":
      return <Talk item={item} props={props} />;
    case "task": {
      const title = props.titleOf?.(item.sessionId) || item.title || "Task";
      return (
        <button type="button" className="bc-from" onClick={() => props.openSession?.(item.sessionId)}>
          Started a new task <Face name={title} seed={item.sessionId} /> {title}
        </button>
      );
    }
    case "learned":
      return <Learned sessionId={sessionId} item={item} />;
    case "notice":
      return props.renderEvent ? props.renderEvent(item.event) : <div className="bc-notice">{item.text}</div>;
    case "card":
      return props.renderEvent ? props.renderEvent(item.event) : <div className="bc-notice">{String(item.event.payload.title ?? "")}</div>;
    case "report":
    case "sent":
      return null;
  }
}

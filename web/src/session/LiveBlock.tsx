// Under the last turn: the open cards, the queued messages, background
// tasks, compaction and retry lines, and the running turn's footer.
import { memo, useMemo, useState } from "react";

import { call } from "../bridge";
import { Markdown } from "../markdown/Markdown";
import { useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { SessionStore } from "../store/sessionStore";
import type { AgentEvent, Transcript } from "../store/types";
import { PendingCards } from "../cards/PendingCards";
import { useShortcutLabel, withKeys } from "../shortcuts";
import { setPanelView } from "../panel/panelState";
import { standingAsks } from "../cards/asks";
import { backgroundLabel, retryText, WORKING_WORDS } from "./texts";
import { Thumbs } from "./rows";
import { toolWords } from "./tools";
import type { TimelineModel } from "./turns";

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

function latestOf(events: AgentEvent[], types: string[], skip: string[] = []): AgentEvent | undefined {
  for (let i = events.length - 1; i >= 0; i--) {
    const t = events[i].payload.type;
    if (skip.includes(t)) continue;
    if (types.length === 0 || types.includes(t)) return events[i];
  }
  return undefined;
}

// Fields of a tool's input while its JSON is still arriving.
export function partialField(json: string, names: string[]): string | undefined {
  for (const name of names) {
    const m = new RegExp(`"${name}"\\s*:\\s*"((?:[^"\\\\]|\\\\.)*)`).exec(json);
    if (m) {
      try {
        return JSON.parse(`"${m[1].replace(/\\$/, "")}"`);
      } catch {
        return m[1];
      }
    }
  }
  return undefined;
}

export function partialAddedLines(json: string): number {
  const text = partialField(json, ["new_string", "content"]);
  return text ? text.split("\n").length : 0;
}

function Thinking({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="tl-row tl-preview tl-thinking">
      <button type="button" className="tl-toggle-line" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="tl-verb" data-running="">
          Thinking
        </span>
      </button>
      <div className="tl-thought">{open ? text : text.slice(0, 280)}</div>
    </div>
  );
}

function Preview({ s }: { s: { type: string; text: string; name?: string } }) {
  if (s.type === "thinking") return <Thinking text={s.text} />;
  if (s.type === "tool_use") {
    const name = s.name ?? "";
    const target = partialField(s.text, ["file_path", "path", "pattern", "command", "query", "url", "description"]);
    const added = partialAddedLines(s.text);
    return (
      <div className="tl-row tl-preview tl-call">
        <span className="tl-verb" data-running="">
          {toolWords(name).present}
        </span>
        {target && <span className="tl-target">{target}</span>}
        {added > 0 && (
          <span className="tl-counts">
            <span className="tl-add">+{added}</span>
          </span>
        )}
      </div>
    );
  }
  return (
    <div className="tl-row tl-text tl-preview" data-testid="streaming">
      <Markdown text={s.text} streaming />
    </div>
  );
}

function WorkingLine({ tokens }: { tokens: number }) {
  const [word] = useState(() => WORKING_WORDS[Math.floor(Math.random() * WORKING_WORDS.length)]);
  return (
    <div className="tl-working" role="status" data-testid="working">
      <span className="tl-working-dot" aria-hidden="true" />
      <span className="tl-shimmer">{word}</span>
      {tokens > 0 && <span className="tl-meta">{tokens} tokens</span>}
    </div>
  );
}

// The count of background tasks; it opens the side panel's view that lists
// them with their stop buttons.
export function BackgroundTasks({ sessionId, count }: { sessionId: string; count: number }) {
  const bg = backgroundLabel(count);
  return (
    <button type="button" className="tl-row tl-notice tl-background" aria-label={bg.label} onClick={() => setPanelView(sessionId, "more")}>
      {bg.text}
    </button>
  );
}

// Under the queue: how to cancel it and, where the agent takes no message
// mid-turn, "Now" (its key `queue.send`), which interrupts the turn so the
// queue goes next.
export function QueueHint({ harness, onNow }: { harness?: string; onNow: () => void }) {
  const keys = useShortcutLabel("queue.send");
  return (
    <div className="tl-queued-hint">
      Esc to cancel
      {(harness === "fx" || harness === "opencode") && (
        <button type="button" className="tl-button" title={withKeys("Now", keys)} onClick={onNow}>
          Now
        </button>
      )}
    </div>
  );
}

interface Queued {
  id?: string;
  text?: string;
  attachmentPaths?: string[];
}

// The attached files the agent is given as pictures, as the server tells
// them by their extension.
const PICTURE = /\.(png|jpe?g|gif|webp)$/i;

// A message waiting in the queue: dimmed, its pictures above its text.
export function QueuedBubble({ q }: { q: Queued }) {
  const paths = Array.isArray(q.attachmentPaths) ? q.attachmentPaths : [];
  const images = paths.filter((p) => typeof p === "string" && PICTURE.test(p)).map((path) => ({ path }));
  return (
    <div className="ub" data-queued="" data-dim="">
      {images.length > 0 && <Thumbs images={images} tile />}
      <div className="ub-bubble">
        <div className="ub-text">{str(q.text)}</div>
      </div>
    </div>
  );
}

export const LiveBlock = memo(function LiveBlock({
  store,
  transcript,
  model,
  busy,
}: {
  store: SessionStore;
  transcript: Transcript;
  model: TimelineModel;
  busy: boolean;
}) {
  const id = transcript.sessionId;
  const events = transcript.events;
  // Streams, queues and tasks change without the events.
  const live = useSessions(
    (s) => ({
      queued: s.liveStore.queued.get(id),
      tasks: s.liveStore.tasks.get(id),
      stream: s.transcriptStore.stream.get(id),
      tokens: s.transcriptStore.working.get(id)?.tokens ?? 0,
      open: s.liveStore.asks.get(id),
    }),
    sameFields,
  );
  const queued = (live.queued ?? []) as Queued[];
  const tasks = live.tasks ?? [];
  const compaction = latestOf(events, ["context_compaction_started", "context_compacted"]);
  const compacting = compaction?.payload.type === "context_compaction_started";
  const latest = latestOf(events, [], ["usage_update"]);
  const retry = latest?.payload.type === "api_retry" ? latest : undefined;
  const stream = live.stream;
  const harness = transcript.item?.harness;
  const preview = stream && harness !== "fx" && stream.text !== "" ? stream : undefined;
  const pending = useMemo(() => standingAsks(model.pending, live.open), [model.pending, live.open]);
  const showWorking = !preview && busy && pending.length === 0 && !compacting && !retry;
  return (
    <div className="tl-live" data-testid="live">
      <PendingCards sessionId={id} requests={pending} />
      {queued.length > 0 && (
        <div className="tl-queued">
          {queued.map((q, n) => (
            <QueuedBubble key={q.id ?? n} q={q} />
          ))}
          <QueueHint
            harness={harness}
            onNow={() => void call("interrupt_session", { sessionId: id }, store.serverOf(id)).catch((err) => store.reportFailure(err, id))}
          />
        </div>
      )}
      {tasks.length > 0 && <BackgroundTasks sessionId={id} count={tasks.length} />}
      {compacting && <div className="tl-row tl-notice tl-shimmer">Compacting context</div>}
      {retry && <div className="tl-row tl-notice">{retryText(retry.payload)}</div>}
      {busy && preview && <Preview s={preview} />}
      {showWorking && <WorkingLine tokens={live.tokens} />}
    </div>
  );
});

// One turn: its prompt, its work in full or as segment toggles, its cards,
// the final text and the failure line.
import { memo, useState, type ReactNode } from "react";

import { Markdown } from "../markdown/Markdown";
import type { AgentEvent } from "../store/types";
import { EventRow, Thumbs, useRowContext } from "./rows";
import { isGroup, isVisibleRow, segmentLabel, type Segment, type Turn, type WorkItem } from "./turns";
import { UserBubble } from "./UserBubble";
import { recordingPaths, recordsVideo } from "./media";

const LIVE_ROWS = 5;

function itemKey(item: WorkItem): string {
  return isGroup(item) ? item.key : item.id;
}

function Items({ items }: { items: WorkItem[] }) {
  return (
    <>
      {items.map((it) =>
        !isGroup(it) && it.payload.type === "user_message" ? <UserBubble key={it.id} e={it} queued /> : <EventRow key={itemKey(it)} item={it} />,
      )}
    </>
  );
}

// Up to 3 media of a segment: tool result images and screen recordings.
function segmentMedia(s: Segment, results: Map<string, { images: unknown[]; text: string }>, finalText?: string): unknown[] {
  const out: unknown[] = [];
  const seen = new Set<string>();
  const addRecordings = (text: string) => {
    for (const path of recordingPaths(text)) {
      if (seen.has(path) || finalText?.includes(path)) continue;
      seen.add(path);
      out.push({ path, video: true });
    }
  };
  const calls = s.items.flatMap((it) => (isGroup(it) ? it.calls : [it]));
  for (const c of calls) {
    if (c.payload.type === "tool_call_started") {
      const r = results.get(String(c.payload.callId ?? ""));
      if (r) out.push(...r.images);
      if (r && recordsVideo(c.payload.input)) addRecordings(r.text);
    } else if (c.payload.type === "assistant_text" && typeof c.payload.text === "string") {
      addRecordings(c.payload.text);
    }
  }
  return out;
}

function SegmentToggle({ s, finalText, children }: { s: Segment; finalText?: string; children?: (open: boolean) => ReactNode }) {
  const { model } = useRowContext();
  const [open, setOpen] = useState(false);
  const media = open ? [] : segmentMedia(s, model.results, finalText);
  return (
    <>
      <div className="tl-segment" data-open={open ? "" : undefined}>
        <button type="button" className="tl-toggle-line tl-segment-line" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          <span className="tl-caret" aria-hidden="true">
            {open ? "▾" : "▸"}
          </span>
          {segmentLabel(s)}
        </button>
        {!open && media.length > 0 && <Thumbs images={media} tile noun="" />}
        {open && (
          <div className="tl-segment-body">
            <Items items={s.items} />
          </div>
        )}
      </div>
      {children?.(open)}
      {s.prompt && <UserBubble e={s.prompt} />}
    </>
  );
}

// The running segment: the last rows in view, the older ones folded.
function LiveSegment({ s }: { s: Segment }) {
  const visible = s.items.filter(isVisibleRow);
  const older = visible.slice(0, Math.max(0, visible.length - LIVE_ROWS));
  const [open, setOpen] = useState(false);
  const cut = older.length > 0 ? s.items.indexOf(older[older.length - 1]) + 1 : 0;
  const head = s.items.slice(0, cut);
  const tail = s.items.slice(cut);
  const headCount = { toolCalls: 0, messages: 0, rows: older.length };
  for (const it of older) {
    if (isGroup(it)) headCount.toolCalls += it.calls.length;
    else if (it.payload.type === "tool_call_started") headCount.toolCalls++;
    else if (it.payload.type === "assistant_text") headCount.messages++;
  }
  return (
    <div className="tl-live-segment">
      {older.length > 0 && (
        <div className="tl-segment" data-open={open ? "" : undefined}>
          <button type="button" className="tl-toggle-line tl-segment-line" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
            <span className="tl-caret" aria-hidden="true">
              {open ? "▾" : "▸"}
            </span>
            {segmentLabel(headCount)}
          </button>
          {open ? (
            <div className="tl-segment-body">
              <Items items={head} />
            </div>
          ) : (
            <div className="tl-fade" aria-hidden="true" />
          )}
        </div>
      )}
      <Items items={tail} />
    </div>
  );
}

function cardsBefore(cards: AgentEvent[], seq: number): AgentEvent[] {
  return cards.filter((c) => c.seq < seq);
}

function FullWork({ turn }: { turn: Turn }) {
  const out: ReactNode[] = [];
  let cards = turn.cards;
  for (const it of turn.work) {
    if (!isGroup(it) && it.payload.type === "user_message") {
      const before = cardsBefore(cards, it.seq);
      cards = cards.filter((c) => !before.includes(c));
      for (const c of before) out.push(<EventRow key={c.id} item={c} />);
      out.push(<UserBubble key={it.id} e={it} queued />);
      continue;
    }
    out.push(<EventRow key={itemKey(it)} item={it} />);
  }
  for (const c of cards) out.push(<EventRow key={c.id} item={c} />);
  return <>{out}</>;
}

export const TurnView = memo(function TurnView({ turn }: { turn: Turn }) {
  const prompt = turn.prompt && turn.prompt.payload.kickoff !== true ? turn.prompt : undefined;
  const final = turn.finalText ? (
    <div className="tl-row tl-text tl-final">
      <Markdown text={turn.finalText} />
    </div>
  ) : null;
  const failure = turn.failure ? (
    <div className="tl-row tl-error tl-failure" role="alert">
      {turn.failure}
    </div>
  ) : null;
  let body: ReactNode;
  if (!turn.segments) {
    body = (
      <>
        <FullWork turn={turn} />
        {!turn.finalEvent && final}
        {failure}
      </>
    );
  } else {
    const segs = turn.segments;
    const last = segs.length - 1;
    body = (
      <>
        {segs.map((s, n) =>
          n === last && s.running ? (
            <LiveSegment key={n} s={s} />
          ) : n === last ? (
            <SegmentToggle key={n} s={s} finalText={turn.finalText}>
              {(open) => (
                <>
                  {turn.cards.map((c) => (
                    <EventRow key={c.id} item={c} />
                  ))}
                  {(!open || !turn.finalEvent) && final}
                  {failure}
                </>
              )}
            </SegmentToggle>
          ) : (
            <SegmentToggle key={n} s={s} finalText={turn.finalText} />
          ),
        )}
        {segs[last].running && turn.cards.map((c) => <EventRow key={c.id} item={c} />)}
      </>
    );
  }
  return (
    <section className="tl-turn" data-turn={turn.key} data-running={turn.running ? "" : undefined}>
      {prompt && <UserBubble e={prompt} />}
      <div className="tl-work">{body}</div>
    </section>
  );
});

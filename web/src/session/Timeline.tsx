// The event timeline: the drawn window of turns on a virtual list, the
// scrolling rules, and the live block under the last turn.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { useSessions } from "../sessions";
import type { SessionStore } from "../store/sessionStore";
import type { AgentEvent, Transcript } from "../store/types";
import { LiveBlock } from "./LiveBlock";
import { mergeEnv } from "./mergeEnv";
import { RowCtx, type RowContext } from "./rows";
import { TurnView } from "./TurnView";
import { cachedModel, isTurnStart } from "./turns";
import { anchorAt, drawnStart, FIRST_TURNS, layout, MORE_TURNS, SMOOTH_LOCK_MS, STICK_PX, visibleRange } from "./window";
import { setBottomAction } from "./actions";
import { useShortcut } from "../shortcuts";

function Measured({ id, onSize, children }: { id: string; onSize: (id: string, h: number) => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    onSize(id, el.offsetHeight);
    const ro = new ResizeObserver(() => onSize(id, el.offsetHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, [id, onSize]);
  return (
    <div ref={ref} className="tl-item" data-key={id}>
      {children}
    </div>
  );
}

function sortedPromptSeqs(events: AgentEvent[]): number[] {
  return events.filter(isTurnStart).map((e) => e.seq);
}

function countAfter(seqs: number[], seq: number): number {
  let lo = 0;
  let hi = seqs.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (seqs[mid] <= seq) lo = mid + 1;
    else hi = mid;
  }
  return seqs.length - lo;
}

export interface TimelineProps {
  store: SessionStore;
  transcript: Transcript;
  busy: boolean;
  settled: boolean;
}

export function Timeline({ store, transcript, busy, settled }: TimelineProps) {
  const sessionId = transcript.sessionId;
  // The store hands out a new list on every change of the tasks.
  const tasks = useSessions((s) => s.liveStore.tasks.get(sessionId));
  const loadingOlder = useSessions((s) => s.isLoadingOlder(sessionId));
  const liveTasks = useMemo(() => {
    const set = new Set<string>();
    for (const t of tasks ?? []) {
      const id = (t as { taskId?: unknown }).taskId;
      if (typeof id === "string") set.add(id);
    }
    return set;
  }, [tasks]);
  const model = cachedModel(transcript.events, { busy, liveTasks, harness: transcript.item?.harness });
  const keys = useMemo(() => model.turns.map((t) => t.key), [model]);
  const promptSeqs = useMemo(() => sortedPromptSeqs(transcript.events), [transcript.events]);

  const scroller = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const stuck = useRef(true);
  const lockUntil = useRef(0);
  const lastTop = useRef(0);
  const anchor = useRef<{ key: string; delta: number } | null>(null);
  const [count, setCount] = useState(FIRST_TURNS);
  const [pin, setPin] = useState<string | null>(null);
  const [atBottom, setAtBottom] = useState(true);
  const [view, setView] = useState({ top: 0, height: 800 });
  const [, setMeasured] = useState(0);

  const start = drawnStart(keys, count, pin);
  const drawnKeys = keys.slice(start);
  const drawnTurns = model.turns.slice(start);
  const { tops, total } = layout(drawnKeys, heights.current);
  const [from, to] = visibleRange(tops, total, view.top, view.height);

  const onSize = useCallback((id: string, h: number) => {
    if (h <= 0 || heights.current.get(id) === h) return;
    heights.current.set(id, h);
    setMeasured((n) => n + 1);
  }, []);

  // A new session starts at the bottom with the first window.
  useLayoutEffect(() => {
    stuck.current = true;
    setCount(FIRST_TURNS);
    setPin(null);
    setAtBottom(true);
    anchor.current = null;
  }, [sessionId]);

  const scrollToBottom = useCallback(
    (smooth: boolean) => {
      const el = scroller.current;
      if (!el) return;
      // Back at the bottom by the button or the keys: the older pages go, as
      // when the reader scrolls down there (the scroll finds it stuck already).
      if (!stuck.current) {
        setPin(null);
        setCount(FIRST_TURNS);
        store.dropOlder(sessionId);
      }
      stuck.current = true;
      setAtBottom(true);
      if (smooth) {
        lockUntil.current = Date.now() + SMOOTH_LOCK_MS;
        el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
      } else {
        el.scrollTop = el.scrollHeight;
      }
    },
    [sessionId, store],
  );

  useEffect(() => setBottomAction(() => scrollToBottom(true)), [scrollToBottom]);
  useShortcut("chat.bottom", () => scrollToBottom(true));

  // A new optimistic message of the user always goes to the bottom.
  const provisional =
    transcript.events.length > 0 && transcript.events[transcript.events.length - 1].id.startsWith("provisional:")
      ? transcript.events[transcript.events.length - 1].id
      : null;
  useLayoutEffect(() => {
    if (provisional) scrollToBottom(false);
  }, [provisional, scrollToBottom]);

  // After each layout: at the bottom stay there, else keep the anchor's place.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (stuck.current) {
      if (Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) > 1 && Date.now() >= lockUntil.current) el.scrollTop = el.scrollHeight;
      return;
    }
    const a = anchor.current;
    if (!a) return;
    const at = drawnKeys.indexOf(a.key);
    if (at < 0) return;
    const want = tops[at] + a.delta;
    if (Math.abs(el.scrollTop - want) > 1) {
      el.scrollTop = want;
      // Kept in place, not moved by the reader: no move down to stick on.
      lastTop.current = el.scrollTop;
    }
  });

  const onWheelUp = (deltaY: number) => {
    if (deltaY < 0) {
      stuck.current = false;
      const el = scroller.current;
      // A smooth scroll to the bottom still running would carry the view
      // back down past this turn: it stops where it is.
      if (el && Date.now() < lockUntil.current) el.scrollTo({ top: el.scrollTop, behavior: "instant" });
      lockUntil.current = 0;
    }
  };

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const distance = el.scrollHeight - el.clientHeight - el.scrollTop;
    const locked = Date.now() < lockUntil.current;
    // Away from the bottom, only a move down sticks again: the first frames
    // of a wheel turn upwards still lie within reach of the bottom, and a
    // scroll event there without a move (a render's) would pull the view
    // back down and eat the turn.
    const movedDown = el.scrollTop > lastTop.current;
    lastTop.current = el.scrollTop;
    if (!locked) {
      const nowStuck = distance <= STICK_PX && (stuck.current || movedDown);
      if (nowStuck && !stuck.current) {
        setPin(null);
        setCount(FIRST_TURNS);
        store.dropOlder(sessionId);
      }
      stuck.current = nowStuck;
    }
    const bottom = distance <= STICK_PX;
    setAtBottom(bottom);
    if (!stuck.current && pin === null && drawnKeys.length > 0) setPin(drawnKeys[0]);
    const l = layout(drawnKeys, heights.current);
    anchor.current = anchorAt(drawnKeys, l.tops, heights.current, el.scrollTop);
    setView({ top: el.scrollTop, height: el.clientHeight });
    // Within one screen of the top: more turns, then the next older page.
    if (!stuck.current && el.scrollTop < el.clientHeight) {
      if (start > 0) {
        const next = Math.max(0, start - MORE_TURNS);
        setPin(keys[next]);
        setCount((c) => c + MORE_TURNS);
      } else if (transcript.olderBefore !== null && !store.isLoadingOlder(sessionId)) {
        void store.loadOlder(sessionId);
      }
    }
  }, [drawnKeys, keys, pin, start, sessionId, store, transcript.olderBefore]);

  // More drawn or loaded while the top is still near: keep going.
  useEffect(() => {
    const el = scroller.current;
    if (!el || stuck.current) return;
    if (el.scrollTop < el.clientHeight) onScroll();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- runs when more is drawn or loaded, not on each new onScroll
  }, [keys.length, start, transcript.olderBefore]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const ro = new ResizeObserver(() => {
      setView({ top: el.scrollTop, height: el.clientHeight });
      if (stuck.current) el.scrollTop = el.scrollHeight;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const rowContext: RowContext = useMemo(
    () => ({
      model,
      sessionId,
      settled,
      openTask: (id: string) => store.select(id),
      loadCall: (callId: string) => void store.loadCalls(sessionId, [callId]),
      promptsAfter: (e: AgentEvent) => countAfter(promptSeqs, e.seq),
      merge: mergeEnv(store, sessionId),
    }),
    [model, sessionId, settled, store, promptSeqs],
  );

  const padTop = drawnKeys.length > 0 ? tops[from] : 0;
  const padBottom = drawnKeys.length > 0 ? total - (to < tops.length ? tops[to] : total) : 0;

  return (
    <RowCtx.Provider value={rowContext}>
      <div className="tl-wrap">
        <div ref={scroller} className="tl-scroller" data-testid="timeline" onScroll={onScroll} onWheel={(e) => onWheelUp(e.deltaY)}>
          {loadingOlder && <div className="tl-loading-older">Loading older turns…</div>}
          <div className="tl-list" data-drawn={drawnKeys.length} data-loaded={keys.length} data-older={transcript.olderBefore === null ? undefined : ""}>
            <div style={{ height: padTop }} aria-hidden="true" />
            {drawnTurns.slice(from, to).map((turn) => (
              <Measured key={turn.key} id={turn.key} onSize={onSize}>
                <TurnView turn={turn} />
              </Measured>
            ))}
            <div style={{ height: Math.max(0, padBottom) }} aria-hidden="true" />
          </div>
          <LiveBlock store={store} transcript={transcript} model={model} busy={busy} />
        </div>
        {!atBottom && (
          <button
            type="button"
            className="tl-bottom"
            onClick={() => scrollToBottom(true)}
            // The button lies over the timeline, not in it: its wheel turns scroll the timeline.
            onWheel={(e) => {
              onWheelUp(e.deltaY);
              scroller.current?.scrollBy({ top: e.deltaY });
            }}
          >
            Scroll to bottom
          </button>
        )}
      </div>
    </RowCtx.Provider>
  );
}

// The open asks of a session below its last turn, oldest first. A card that
// goes stays 500 ms (disabled), so one followed at once by the next does not
// flicker.
import { useEffect, useMemo, useRef, useState } from "react";
import type { AgentEvent } from "../store/types";
import type { CardDeps } from "./actions";
import { pendingAsks, questionProgress, type PendingAsk } from "./asks";
import { pageCardDeps } from "./deps";
import { PermissionCard } from "./PermissionCard";
import { QuestionCard } from "./QuestionCard";
import { SecretCard } from "./SecretCard";
import "./cards.css";

export const LINGER_MS = 500;

const keyOf = (a: PendingAsk) => `${a.kind === "secret" ? "s" : "p"}:${a.requestId}`;

function useLingering(asks: PendingAsk[]): { ask: PendingAsk; live: boolean }[] {
  const [leaving, setLeaving] = useState<PendingAsk[]>([]);
  const previous = useRef<PendingAsk[]>([]);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  useEffect(() => {
    const now = new Set(asks.map(keyOf));
    const gone = previous.current.filter((a) => !now.has(keyOf(a)));
    previous.current = asks;
    if (gone.length === 0) return;
    for (const a of gone) if (a.kind === "questions") questionProgress.drop(a.requestId);
    setLeaving((l) => [...l.filter((x) => !now.has(keyOf(x))), ...gone]);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setLeaving((l) => l.filter((x) => !gone.includes(x)));
    }, LINGER_MS);
    timers.current.add(timer);
  }, [asks]);
  return useMemo(() => {
    const now = new Set(asks.map(keyOf));
    const all = [...asks.map((ask) => ({ ask, live: true })), ...leaving.filter((a) => !now.has(keyOf(a))).map((ask) => ({ ask, live: false }))];
    return all.sort((a, b) => a.ask.seq - b.ask.seq);
  }, [asks, leaving]);
}

type PendingCardsProps = Parameters<typeof SessionCards>[0];

// `requests`: the transcript's events (or only its pending asks). Cards
// linger within one session only: another session's view starts afresh, so a
// card that left the last one is never drawn, or answered, under this one.
export function PendingCards(props: PendingCardsProps) {
  return <SessionCards key={props.sessionId} {...props} />;
}

function SessionCards({
  sessionId,
  requests,
  focusAllowed = true,
  deps = pageCardDeps,
  rank = 2,
  descriptionMax,
  first = false,
}: {
  sessionId: string;
  requests: AgentEvent[];
  focusAllowed?: boolean;
  deps?: CardDeps;
  // The chat's own cards rank 2; a bot's task cards beside its chat rank 1.
  rank?: number;
  descriptionMax?: number;
  // Only the first open ask (a bot's task shows one at a time).
  first?: boolean;
}) {
  const asks = useMemo(() => pendingAsks(requests), [requests]);
  const lingering = useLingering(asks);
  const shown = first ? lingering.slice(0, 1) : lingering;
  if (shown.length === 0) return null;
  return (
    <div className="cards" data-session={sessionId}>
      {shown.map(({ ask, live }) => {
        const key = `${sessionId}:${keyOf(ask)}`;
        switch (ask.kind) {
          case "permission":
            return <PermissionCard key={key} sessionId={sessionId} ask={ask.ask} live={live} deps={deps} rank={rank} descriptionMax={descriptionMax} />;
          case "questions":
            return <QuestionCard key={key} sessionId={sessionId} ask={ask.ask} live={live} deps={deps} focusAllowed={focusAllowed} rank={rank} />;
          case "secret":
            return <SecretCard key={key} sessionId={sessionId} ask={ask.ask} live={live} deps={deps} />;
        }
      })}
    </div>
  );
}

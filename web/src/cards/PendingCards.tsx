// The open asks of a session below its last turn, oldest first. The last
// cards to go stay 500 ms (disabled), so one followed at once by the next
// does not flicker.
import { useEffect, useMemo, useRef, useState } from "react";
import type { AgentEvent } from "../store/types";
import type { CardDeps } from "./actions";
import { askKey, lingerStep, lingeringCards, noLingering, pendingAsks, questionProgress, type PendingAsk } from "./asks";
import { pageCardDeps } from "./deps";
import { PermissionCard } from "./PermissionCard";
import { QuestionCard } from "./QuestionCard";
import { SecretCard } from "./SecretCard";
import "./cards.css";

export { LINGER_MS } from "./asks";

function useLingering(asks: PendingAsk[]): { ask: PendingAsk; live: boolean }[] {
  const [state, setState] = useState(() => noLingering(asks));
  // Worked out in the render that sees the change: a card that goes stays
  // drawn, the same card, and is never missing for a frame in between.
  let current = state;
  if (state.asks !== asks) {
    current = lingerStep(state, asks, Date.now());
    setState(current);
  }
  useEffect(() => {
    if (state.leaving.length === 0) return;
    const timer = setTimeout(() => setState((s) => (s === state ? noLingering(s.asks) : s)), Math.max(0, state.until - Date.now()));
    return () => clearTimeout(timer);
  }, [state]);
  const previous = useRef(asks);
  useEffect(() => {
    const now = new Set(asks.map(askKey));
    for (const a of previous.current) if (a.kind === "questions" && !now.has(askKey(a))) questionProgress.drop(a.requestId);
    previous.current = asks;
  }, [asks]);
  return lingeringCards(current, Date.now());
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
        const key = `${sessionId}:${askKey(ask)}`;
        switch (ask.kind) {
          case "permission":
            return <PermissionCard key={key} sessionId={sessionId} ask={ask.ask} live={live} deps={deps} rank={rank} descriptionMax={descriptionMax} />;
          case "questions":
            return <QuestionCard key={key} sessionId={sessionId} ask={ask.ask} live={live} deps={deps} focusAllowed={focusAllowed} rank={rank} />;
          case "secret":
            return <SecretCard key={key} sessionId={sessionId} ask={ask.ask} live={live} deps={deps} rank={rank} />;
        }
      })}
    </div>
  );
}

// A question set: one question at a time, its choices, an optional free
// answer, and the steps between them.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { focusAfterCard } from "../frame/keyboardFocus";
import { useChoiceOwner } from "../shortcuts";
import { answerQuestions, type CardDeps } from "./actions";
import {
  collectAnswers,
  goNext,
  goPrevious,
  isDone,
  NOT_DONE,
  pick,
  questionKey,
  questionProgress,
  sendCheck,
  setText,
  skip,
  type QuestionProgress,
  type QuestionsAsk,
  type Step,
} from "./asks";

const mac = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform);

export function QuestionCard({
  sessionId,
  ask,
  live,
  deps,
  focusAllowed,
  rank = 2,
}: {
  sessionId: string;
  ask: QuestionsAsk;
  live: boolean;
  deps: CardDeps;
  focusAllowed: boolean;
  rank?: number;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const questions = ask.questions;
  const [progress, setProgressState] = useState<QuestionProgress>(() => questionProgress.get(ask.requestId));
  const [error, setError] = useState<number | null>(null);
  const [sent, setSent] = useState(false);
  const disabled = sent || !live;
  const active = Math.min(progress.active, Math.max(0, questions.length - 1));
  const q = questions[active];
  const multi = q?.multiSelect === true;

  const setProgress = (p: QuestionProgress) => {
    questionProgress.save(ask.requestId, p);
    setProgressState(p);
    if (error !== null && q && isDone(questions[error] ?? q, p)) setError(null);
  };

  const focusActive = () =>
    requestAnimationFrame(() => {
      const el = ref.current?.querySelector<HTMLElement>(".card-choice input, .card-free textarea");
      el?.focus();
    });

  const send = async (p: QuestionProgress) => {
    setSent(true);
    focusAfterCard(ref.current);
    // Sent once: a failure is told in the error line and the card stays off.
    await answerQuestions(deps, sessionId, ask.requestId, collectAnswers(questions, p));
  };

  const apply = (step: Step) => {
    setProgress(step.progress);
    setError(step.error);
    if (step.error !== null) {
      requestAnimationFrame(() => ref.current?.querySelector<HTMLElement>(".card-error")?.focus());
    } else if (step.send) void send(step.progress);
    else if (step.progress.active !== progress.active) focusActive();
  };

  const keys = useChoiceOwner(
    ref,
    rank,
    (key) => {
      if (disabled) return false;
      // Enter goes on as "Next" does, and is refused the same way: a
      // question not done says so and takes the focus.
      if (key === "Enter") {
        if (!q) return false;
        apply(goNext(questions, progress));
        return true;
      }
      const r = questionKey(questions, { ...progress, active }, key);
      if (!r.took) return false;
      setProgress(r.progress);
      if (r.picked !== null) ref.current?.querySelectorAll<HTMLElement>(".card-choice input")[r.picked]?.focus();
      return true;
    },
    live && !sent,
  );

  // The first choice (or the field) takes the focus when the card appears.
  useEffect(() => {
    if (!focusAllowed || !live) return;
    focusActive();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only on the card's first appearance
  }, []);

  if (!q) return null;
  const picked = progress.picks[q.question] ?? [];
  const last = active === questions.length - 1;

  const onChoiceKey = (e: KeyboardEvent<HTMLElement>) => {
    if (disabled) return;
    const choices = [...(ref.current?.querySelectorAll<HTMLElement>(".card-choice input, .card-free textarea") ?? [])];
    const at = choices.indexOf(e.currentTarget as HTMLElement);
    const primary = mac ? e.metaKey : e.ctrlKey;
    if (e.key === "Enter" && primary) {
      e.preventDefault();
      apply(goNext(questions, progress));
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      if (e.currentTarget.tagName === "TEXTAREA") return;
      e.preventDefault();
      const next = choices[at + (e.key === "ArrowDown" ? 1 : -1)];
      next?.focus();
    } else if (e.key === "ArrowLeft" && e.currentTarget.tagName !== "TEXTAREA") {
      e.preventDefault();
      apply({ progress: goPrevious(progress), error: null, send: false });
    } else if (e.key === "ArrowRight" && e.currentTarget.tagName !== "TEXTAREA") {
      e.preventDefault();
      if (isDone(q, progress)) apply(goNext(questions, progress));
    } else if (e.key === "Enter" && e.currentTarget.tagName === "TEXTAREA" && !e.shiftKey && !e.altKey) {
      e.preventDefault();
      apply(goNext(questions, progress));
    }
  };

  return (
    <div
      ref={ref}
      className="card card-questions"
      data-kind="questions"
      data-request={ask.requestId}
      data-owns={keys.owns || undefined}
      data-ring={(keys.owns && keys.many) || undefined}
      role="group"
      aria-label={q.question}
    >
      {questions.length > 1 && <div className="card-progress">{`Question ${active + 1} of ${questions.length}`}</div>}
      <div className="card-title">{q.question}</div>
      <div className="card-choices" role={multi ? "group" : "radiogroup"} aria-label={q.question}>
        {(q.options ?? []).map((o, i) => (
          <label key={o.label} className="card-choice" data-picked={picked.includes(o.label) || undefined}>
            <input
              type={multi ? "checkbox" : "radio"}
              name={`card-${ask.requestId}-${active}`}
              checked={picked.includes(o.label)}
              disabled={disabled}
              onChange={() => setProgress(pick(q, progress, o.label))}
              onKeyDown={onChoiceKey}
            />
            {keys.owns && i < 9 && <kbd className="card-number">{i + 1}</kbd>}
            <span className="card-choice-text">
              <span className="card-choice-label">{o.label}</span>
              {o.description && <span className="card-choice-description">{o.description}</span>}
              {o.preview && <pre className="card-preview">{o.preview}</pre>}
            </span>
          </label>
        ))}
      </div>
      {q.freeText && (
        <label className="card-free">
          <span>Another answer</span>
          <textarea
            rows={1}
            placeholder="Something else…"
            value={progress.text[q.question] ?? ""}
            disabled={disabled}
            onChange={(e) => setProgress(setText(q, progress, e.target.value))}
            onKeyDown={onChoiceKey}
          />
        </label>
      )}
      {error === active && (
        <div className="card-error" role="alert" tabIndex={-1}>
          {NOT_DONE}
        </div>
      )}
      <div className="card-actions">
        <button
          type="button"
          className="card-outline"
          disabled={disabled || active === 0}
          onClick={() => apply({ progress: goPrevious(progress), error: null, send: false })}
        >
          Previous
        </button>
        <button type="button" className="card-outline" disabled={disabled} onClick={() => apply(skip(questions, progress))}>
          Skip
        </button>
        {last ? (
          <button type="button" className="card-primary" disabled={disabled} onClick={() => apply(sendCheck(questions, progress))}>
            Send
          </button>
        ) : (
          <button type="button" className="card-primary" disabled={disabled} onClick={() => apply(goNext(questions, progress))}>
            Next
          </button>
        )}
      </div>
    </div>
  );
}

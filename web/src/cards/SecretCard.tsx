// A secret request: paste a value or hand over a saved one. The value lives
// only in the field and the one call that carries it.
import { useEffect, useMemo, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { BotFace } from "../bots/BotFace";
import { focusAfterCard } from "../frame/keyboardFocus";
import { ExternalLink } from "../frame/links";
import { useModal } from "../frame/modal";
import { sessionStore } from "../sessions";
import { useChoiceOwner } from "../shortcuts";
import { answerSecret, type CardDeps } from "./actions";
import {
  canSubmit,
  initialMode,
  initialSavedName,
  matchSaved,
  SAVED_ROWS,
  SAVED_SEARCH_FROM,
  secretAnswerArgs,
  secretNote,
  shortUrl,
  type SecretAsk,
  type SecretMode,
} from "./asks";

function SavedDialog({
  names,
  machine,
  name,
  pickName,
  close,
}: {
  names: string[];
  machine: string;
  name: string;
  pickName: (n: string) => void;
  close: () => void;
}) {
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const matches = useMemo(() => matchSaved(names, query), [names, query]);
  const listRef = useRef<HTMLDivElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer);
  useEffect(() => {
    listRef.current?.querySelectorAll<HTMLElement>("[role=option]")[at]?.scrollIntoView({ block: "nearest" });
  }, [at]);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setAt((n) => Math.max(0, Math.min(matches.length - 1, n + (e.key === "ArrowDown" ? 1 : -1))));
    } else if (e.key === "Enter") {
      e.preventDefault();
      const hit = matches[at] ?? matches[0];
      if (hit) pickName(hit);
    }
  };
  return (
    <div ref={layer} className="card-backdrop" onPointerDown={(e) => e.target === e.currentTarget && close()}>
      <div className="card-dialog" role="dialog" aria-modal="true" aria-label="Use a saved secret" onKeyDown={onKey}>
        <h3>Use a saved secret</h3>
        <p className="card-muted">{`Saved on ${machine}. The agent gets it as ${name}.`}</p>
        {names.length >= SAVED_SEARCH_FROM && (
          <input
            className="card-search"
            autoFocus
            placeholder="Search secrets"
            aria-label="Search secrets"
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setAt(0);
            }}
          />
        )}
        <div
          ref={listRef}
          className="card-saved-list"
          role="listbox"
          tabIndex={names.length < SAVED_SEARCH_FROM ? 0 : -1}
          style={{ maxHeight: `${SAVED_ROWS * 28}px` }}
        >
          {matches.map((n, i) => (
            <div key={n} role="option" aria-selected={i === at} className="card-saved-row" onClick={() => pickName(n)}>
              {n}
            </div>
          ))}
          {matches.length === 0 && <div className="card-muted">No saved secret matches.</div>}
        </div>
      </div>
    </div>
  );
}

export function SecretCard({ sessionId, ask, live, deps, rank = 2 }: { sessionId: string; ask: SecretAsk; live: boolean; deps: CardDeps; rank?: number }) {
  const [mode, setMode] = useState<SecretMode>(() => initialMode(ask));
  // The field is left uncontrolled: a controlled one would copy the value
  // into the page's markup as an attribute.
  const field = useRef<HTMLInputElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const [filled, setFilled] = useState(false);
  useEffect(() => setFilled(false), [mode]);
  const [save, setSave] = useState(false);
  const [always, setAlways] = useState(false);
  const [savedName, setSavedName] = useState(() => initialSavedName(ask));
  const [busy, setBusy] = useState<"share" | "decline" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const label = ask.label || ask.name;
  const names = ask.savedNames ?? [];
  const disabled = busy !== null || !live;
  const choices = () => ({ mode, value: field.current?.value ?? "", save: save || always, always, savedName });

  const submit = async (decline = false) => {
    if (busy !== null || (!decline && !canSubmit(choices()))) return;
    setBusy(decline ? "decline" : "share");
    setError(null);
    const failure = await answerSecret(deps, secretAnswerArgs(sessionId, ask.requestId, choices(), decline));
    setBusy(null);
    if (failure !== null) return setError(failure);
    if (field.current) {
      field.current.value = "";
      setFilled(false);
    }
    focusAfterCard(form.current);
  };
  // Enter answers in the current mode, as the main button does; the card has
  // no numbered choices.
  const keys = useChoiceOwner(
    form,
    rank,
    (key) => {
      if (key !== "Enter" || busy !== null || !canSubmit(choices())) return false;
      void submit();
      return true;
    },
    live && busy === null,
  );
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void submit();
  };

  return (
    <form
      ref={form}
      className="card card-secret"
      data-kind="secret"
      data-request={ask.requestId}
      data-mode={mode}
      data-owns={keys.owns || undefined}
      data-ring={(keys.owns && keys.many) || undefined}
      onSubmit={onSubmit}
      autoComplete="off"
    >
      <div className="card-secret-head">
        {ask.task && (
          <button type="button" className="card-task" onClick={() => sessionStore.select(ask.task!.sessionId)}>
            <BotFace seed={ask.task.sessionId} size={14} />
            <span className="card-task-title">{ask.task.title}</span>
            {ask.task.machine && <span className="card-muted">{ask.task.machine}</span>}
          </button>
        )}
        <span className="card-spacer" />
        <button type="button" className="card-outline" disabled={disabled} onClick={() => void submit(true)}>
          Decline
        </button>
      </div>
      <div className="card-secret-what">
        <svg className="card-key-mark" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <circle cx="5" cy="8" r="3" fill="none" stroke="currentColor" strokeWidth="1.5" />
          <path d="M8 8h7M12 8v3M14.5 8v2" fill="none" stroke="currentColor" strokeWidth="1.5" />
        </svg>
        <span className="card-title">{label}</span>
      </div>
      {ask.reason && <div className="card-description">{ask.reason}</div>}
      {ask.url && (
        <ExternalLink href={ask.url} className="card-link">
          {shortUrl(ask.url)}
        </ExternalLink>
      )}
      {mode === "paste" ? (
        <div className="card-secret-paste">
          <input
            type="password"
            name={`nolm-secret-${ask.requestId}`}
            aria-label={label}
            placeholder="Paste the value"
            autoComplete="off"
            data-1p-ignore="true"
            data-lpignore="true"
            data-bwignore="true"
            data-form-type="other"
            spellCheck={false}
            ref={field}
            disabled={disabled}
            onInput={(e) => setFilled(e.currentTarget.value.trim() !== "")}
          />
          <button type="submit" className="card-primary" disabled={disabled || !filled}>
            {busy === "share" ? "Sharing…" : "Share"}
          </button>
          {ask.closest && (
            <button type="button" className="card-outline" disabled={disabled} onClick={() => setMode("saved")}>
              Use saved
            </button>
          )}
        </div>
      ) : (
        <div className="card-secret-saved">
          <button type="submit" className="card-primary" disabled={disabled}>
            {`Use saved ${savedName}`}
          </button>
          {names.length > 1 && (
            <button type="button" className="card-outline" disabled={disabled} onClick={() => setPicking(true)}>
              Pick another saved secret
            </button>
          )}
          <button type="button" className="card-outline" disabled={disabled} onClick={() => setMode("paste")}>
            Paste a new one
          </button>
        </div>
      )}
      <div className="card-secret-options">
        {mode === "paste" && (
          <label>
            <input type="checkbox" checked={save || always} disabled={disabled || always} onChange={(e) => setSave(e.target.checked)} />
            Save to Vault
          </label>
        )}
        <label>
          <input type="checkbox" checked={always} disabled={disabled} onChange={(e) => setAlways(e.target.checked)} />
          Let agents use it without asking you
        </label>
      </div>
      {mode === "paste" && <div className="card-note">{secretNote(ask, save, always)}</div>}
      {error !== null && (
        <div className="card-error" role="alert">
          {error}
        </div>
      )}
      {picking && (
        <SavedDialog
          names={names}
          machine={ask.task?.machine || "this machine"}
          name={ask.name}
          pickName={(n) => {
            setSavedName(n);
            setPicking(false);
          }}
          close={() => setPicking(false)}
        />
      )}
    </form>
  );
}

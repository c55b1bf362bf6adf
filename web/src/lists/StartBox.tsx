// The start box of the pull requests and issues views: the user's words,
// "Start as" a bot or a task, the bot menu or the task's agent pickers and
// checkout. It is busy from the first start until that start answers, so a
// second Ctrl+Enter or click never starts a second session.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { PREFS, usePref } from "../prefs";
import { useBots } from "../bots";
import { botAvatar, type Bot } from "../bots/bots";
import { BotFace } from "../bots/BotFace";
import { composerState, useComposerState } from "../composer/state";
import { ModelPicker, ShortlistDialog } from "../composer/Pickers";
import { useSettings, type Settings } from "../composer/settings";
import type { StartSeed } from "../composer/tables";
import { errorText } from "../bridge";
import { PickMenu, Switch } from "./pieces";

export const SUCCESS_MS = 3_000;

export interface StartRequest {
  mode: "bot" | "task";
  bot: Bot | null;
  text: string;
  settings: Settings;
}

export interface StartBoxProps {
  textKey: string;
  placeholder: string;
  label?: string;
  // The issues view sends to a bot and remembers it under its own key.
  botVerb: "start" | "send";
  // Task mode's own controls (checkout, worktree), under the pickers.
  taskControls?: ReactNode;
  // Lines under the box while it works (cloning) or before (attaching).
  status?: ReactNode;
  // Runs the start; answers the success line, or null for none.
  run: (req: StartRequest) => Promise<string | null>;
  startTitle?: (req: { mode: "bot" | "task"; bot: Bot | null; busy: boolean }) => string;
  // The choices of the newest session already working on it: the task
  // pickers begin there, not at the composer's.
  seed?: StartSeed | null;
  // The machine a task would run on, when the caller knows it: the pickers
  // list that machine's models.
  machine?: string;
}

export function StartBox(p: StartBoxProps) {
  const bots = useBots();
  useComposerState();
  const [storedMode, setMode] = usePref(PREFS.prStartMode);
  const [prBot, setPrBot] = usePref(PREFS.prStartBot);
  const [issueBot, setIssueBot] = usePref(PREFS.issueSendBot);
  const [remembered, setRemembered] = p.botVerb === "send" ? [issueBot, setIssueBot] : [prBot, setPrBot];
  const mode: "bot" | "task" = storedMode === "task" || bots.length === 0 ? "task" : "bot";
  const bot = bots.find((b) => b.id === remembered) ?? bots[0] ?? null;
  const [choice, setChoice] = useState<StartSeed>(() => p.seed ?? {});
  const settings = useSettings(null, p.seed ? { value: choice, set: (patch) => setChoice((c) => ({ ...c, ...patch })) } : undefined, p.machine);
  const [shortlist, setShortlist] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const text = composerState.text(p.textKey);

  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => setDone(null), SUCCESS_MS);
    return () => clearTimeout(t);
  }, [done]);

  const start = async (chosen: Bot | null = bot) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      if (mode === "bot" && chosen) setRemembered(chosen.id);
      const line = await p.run({ mode, bot: mode === "bot" ? chosen : null, text, settings });
      composerState.setText(p.textKey, "");
      setDone(line);
    } catch (e) {
      setError(errorText(e) || (e instanceof Error ? e.message : String(e)));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const title = p.startTitle?.({ mode, bot, busy }) ?? (busy ? "Starting…" : mode === "bot" && bot ? `Start task in ${bot.name}` : "Start task");
  const single = bots.length === 1 ? bots[0] : null;
  return (
    <div className="lst-start" data-busy={busy || undefined}>
      <textarea
        aria-label={p.label ?? p.placeholder}
        placeholder={p.placeholder}
        value={text}
        onChange={(e) => composerState.setText(p.textKey, e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void start();
          }
        }}
      />
      <div className="lst-start-line">
        {bots.length > 0 && (
          <Switch
            label="Start as"
            value={mode}
            onPick={(m) => setMode(m)}
            choices={[
              {
                key: "bot",
                label: single ? (
                  <>
                    <BotFace seed={single.id} avatar={botAvatar(single)} size={14} /> {single.name}
                  </>
                ) : (
                  "Bot"
                ),
              },
              { key: "task", label: "Task" },
            ]}
          />
        )}
        {mode === "bot" && bots.length > 1 && p.botVerb === "start" && (
          <PickMenu
            heading="Bot"
            none={null}
            choices={bots.map((b) => ({ key: b.id, label: b.name }))}
            value={bot?.id ?? null}
            onPick={(id) => id && setRemembered(id)}
          />
        )}
        {mode === "task" && <ModelPicker s={settings} existing={false} onShortlist={() => setShortlist(true)} fastNotice={null} />}
        <span className="lst-start-go">
          {mode === "bot" && p.botVerb === "send" && bot ? (
            <SendSplit bots={bots} bot={bot} busy={busy} onSend={(b) => void start(b)} />
          ) : (
            <button type="button" className="lst-button lst-primary" title={title} aria-label={title} disabled={busy} onClick={() => void start()}>
              {busy ? "Starting…" : "Start"}
            </button>
          )}
        </span>
      </div>
      {mode === "task" && p.taskControls}
      {p.status}
      {error && (
        <p className="lst-error" role="alert">
          {error}
        </p>
      )}
      {done && (
        <p className="lst-ok" role="status">
          {done}
        </p>
      )}
      {shortlist && <ShortlistDialog s={settings} onClose={() => setShortlist(false)} />}
    </div>
  );
}

function SendSplit({ bots, bot, busy, onSend }: { bots: Bot[]; bot: Bot; busy: boolean; onSend: (b: Bot) => void }) {
  const others = bots.filter((b) => b.id !== bot.id);
  return (
    <span className="lst-split">
      <button
        type="button"
        className="lst-button lst-primary"
        title={`Send it to ${bot.name}, who starts it when free`}
        disabled={busy}
        onClick={() => onSend(bot)}
      >
        {busy ? "Sending…" : `Send to ${bot.name}`}
      </button>
      {others.length > 0 && (
        <PickMenu
          heading="Send to another bot"
          none={null}
          choices={others.map((b) => ({ key: b.id, label: b.name }))}
          value={null}
          arrow
          onPick={(id) => id && onSend(bots.find((b) => b.id === id)!)}
        />
      )}
    </span>
  );
}

// The first-run onboarding: the welcome, the set-up of an agent and of
// GitHub's command-line tool, and the introduction of the bot.
import { useEffect, useRef, useState } from "react";
import { BotFace } from "../bots/BotFace";
import { call, errorText, isBrowserMode, linkState, listen, LOCAL } from "../bridge";
import { COPIED_MS, copyText } from "../frame/copy";
import { subscribeWindowFocus } from "../frame/focus";
import { useModal } from "../frame/modal";
import { openLink } from "../frame/links";
import { LinkNote } from "../frame/LinkNote";
import { WindowControls } from "../frame/WindowControls";
import { closeSettings } from "../settings/SettingsHost";
import { refreshAvailability } from "../agents/availability";
import { sessionStore } from "../sessions";
import { accountReads, type AccountReads } from "./account_reads";
import { playChime, playMusic } from "./audio";
import { MusicControl } from "./MusicControl";
import {
  actionable,
  agentState,
  canContinue,
  CAPTIONS,
  FIRST_REVEAL_MS,
  GH_INSTALL_COMMAND,
  GH_LOGIN_COMMAND,
  ghAfterFailure,
  githubState,
  NEXT_REVEAL_MS,
  nextRevealed,
  orderedAgents,
  SETUP_DONE_MS,
  setupDone,
  WELCOME_CHIME_MS,
  WELCOME_DONE_MS,
  WELCOME_MUSIC_FULL_MS,
  WELCOME_WORD_STEP_MS,
  WELCOME_WORDS_MS,
  welcomeBot,
  type BotLike,
  type CardState,
  type HarnessAccounts,
} from "./setup";
import "./onboarding.css";

const GH_PAGE = "https://cli.github.com/";

// A command the page cannot open a terminal for, to copy and run by hand.
function RunCommand({ command, onCheck }: { command: string; onCheck: () => Promise<unknown> }) {
  const [checking, setChecking] = useState(false);
  const [copied, setCopied] = useState<"copied" | "failed" | null>(null);
  const copy = () =>
    void copyText(command).then((done) => {
      setCopied(done ? "copied" : "failed");
      setTimeout(() => setCopied(null), COPIED_MS);
    });
  const check = () => {
    setChecking(true);
    void onCheck().finally(() => setChecking(false));
  };
  return (
    <div className="ob-run" role="status">
      <p className="ob-run-line">
        Run <code>{command}</code> in a terminal, then check again.
      </p>
      <div className="ob-run-actions">
        <button type="button" className="ob-run-button" onClick={copy}>
          {copied === "copied" ? "Copied" : copied === "failed" ? "Couldn't copy" : "Copy"}
        </button>
        <button type="button" className="ob-run-button" disabled={checking} onClick={check}>
          {checking ? "Checking…" : "Check again"}
        </button>
      </div>
    </div>
  );
}

function Welcome({ onDone }: { onDone: () => void }) {
  const [words, setWords] = useState(0);
  useEffect(() => {
    playMusic(performance.now() + WELCOME_MUSIC_FULL_MS);
    const timers = [
      setTimeout(() => playChime(0), WELCOME_CHIME_MS),
      ...[1, 2, 3].map((n) => setTimeout(() => setWords(n), WELCOME_WORDS_MS + (n - 1) * WELCOME_WORD_STEP_MS)),
      setTimeout(onDone, WELCOME_DONE_MS),
    ];
    return () => timers.forEach(clearTimeout);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the welcome runs once; a new onDone starts no timer again
  }, []);
  return (
    <div className="ob-welcome" data-step="welcome">
      <div className="ob-wordmark" aria-hidden="true">
        nolm
      </div>
      <h1 className="ob-words">
        {["Welcome", "to", "Nolm"].map((w, i) => (
          <span key={w} className="ob-word" data-shown={i < words ? "" : undefined}>
            {w}{" "}
          </span>
        ))}
      </h1>
    </div>
  );
}

function Setup({ onDone }: { onDone: () => void }) {
  const [agents, setAgents] = useState<HarnessAccounts[] | null>(null);
  const [local, setLocal] = useState<Record<string, CardState | undefined>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [tried, setTried] = useState<Set<string>>(new Set());
  const [gh, setGh] = useState<{ installed: boolean | null; connected: boolean | null }>({ installed: null, connected: null });
  const [revealed, setRevealed] = useState(0);
  // The command shown for the card whose sign-in or install the page in a
  // browser cannot run itself.
  const [toRun, setToRun] = useState<{ key: string; command: string } | null>(null);
  const inTerminal = useRef(new Set<string>());
  const reads = useRef<AccountReads | null>(null);

  const readAgents = () => reads.current?.read() ?? Promise.resolve();
  const readGithub = () =>
    call<boolean>("recheck_gh", {}, LOCAL)
      .then(async (installed) => {
        if (installed !== true) return setGh({ installed: false, connected: null });
        const integrations = await call<{ github?: unknown } | null>("get_integrations", {}, LOCAL).catch(() => null);
        setGh({ installed: true, connected: Boolean(integrations?.github) });
      })
      .catch((err) => {
        console.warn(`[onboarding] ${errorText(err)}`);
        setGh((g) => ghAfterFailure(g, err));
      });
  useEffect(() => {
    const agentReads = accountReads({
      fetch: () => call<HarnessAccounts[] | null>("agent_accounts", { cwd: "" }, LOCAL).then((a) => orderedAgents(Array.isArray(a) ? a : [])),
      apply: setAgents,
      failed: (err) => console.warn(`[onboarding] ${errorText(err)}`),
      onFocus: subscribeWindowFocus,
      onLoginEnded: (ended) => {
        let live = true;
        let stop: (() => void) | null = null;
        void listen<{ harness?: unknown }>("agent_login_ended", (e) => {
          if (e.server === LOCAL && typeof e.payload?.harness === "string") ended(e.payload.harness);
        }).then((u) => (live ? (stop = u) : u()));
        return () => {
          live = false;
          stop?.();
        };
      },
    });
    reads.current = agentReads;
    void agentReads.read();
    void readGithub();
    // Reads lost with the link are read again once it is open.
    let wasOpen = linkState.get().kind === "open";
    const unlink = linkState.subscribe(() => {
      const open = linkState.get().kind === "open";
      if (open && !wasOpen) {
        void agentReads.read();
        void readGithub();
      }
      wasOpen = open;
    });
    const unfocus = subscribeWindowFocus((focused) => {
      if (!focused) return;
      void readGithub();
      const waiting = [...inTerminal.current];
      if (!waiting.length) return;
      void Promise.all(
        waiting.map((h) =>
          call<boolean>("recheck_agent", { harness: h }, LOCAL).then(
            (found) => [h, found === true] as const,
            () => [h, false] as const,
          ),
        ),
      ).then((results) => {
        const found = results.filter(([, f]) => f).map(([h]) => h);
        for (const h of found) inTerminal.current.delete(h);
        if (!found.length) return;
        void refreshAvailability();
        void readAgents();
      });
    });
    return () => {
      unfocus();
      unlink();
      agentReads.stop();
      reads.current = null;
    };
  }, []);

  const list = agents ?? [];
  const agentStates = list.map((a) => agentState(a, local[a.harness]));
  const ghState = githubState(gh.installed, gh.connected, local.github);
  const all = [...(agents ? agentStates : ["checking" as CardState]), ghState];

  // One card at a time; the next waits while it is still checking.
  useEffect(() => {
    if (revealed >= all.length) return;
    const t = setTimeout(() => setRevealed((r) => nextRevealed(r, all)), revealed === 0 ? FIRST_REVEAL_MS : NEXT_REVEAL_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the cards' states, not by each new array of them
  }, [revealed, all.join(",")]);
  const done = agents !== null && setupDone(revealed, agentStates, ghState);
  const goOn = agents !== null && canContinue(revealed, agentStates, ghState);
  const runState = toRun && (toRun.key === "github" ? ghState : agentStates[list.findIndex((a) => a.harness === toRun.key)]);
  // GitHub's command follows its card: install first, then sign in.
  const runCommand =
    !toRun || runState === "ready" ? null : toRun.key === "github" ? (ghState === "install" ? GH_INSTALL_COMMAND : GH_LOGIN_COMMAND) : toRun.command;
  useEffect(() => {
    if (!done) return;
    const t = setTimeout(onDone, SETUP_DONE_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a new onDone does not start the wait again
  }, [done]);

  const setState = (key: string, state: CardState | undefined) => setLocal((l) => ({ ...l, [key]: state }));
  const signIn = async (harness: string) => {
    const options = await call<Array<{ id: string; command?: string | null }>>("agent_auth_options", { harness, provider: null }, LOCAL).catch(() => []);
    const option = (Array.isArray(options) ? options : []).find((o) => o.command);
    if (!option) return setState(harness, undefined);
    setState(harness, "signing");
    reads.current?.signingIn(harness);
    if (isBrowserMode()) return setToRun({ key: harness, command: option.command! });
    call("run_agent_login", { harness, provider: null, auth: option.id, cwd: "" }, LOCAL).catch(() => setState(harness, undefined));
  };
  const actAgent = async (a: HarnessAccounts, state: CardState) => {
    if (state === "signin" || state === "signing") return signIn(a.harness);
    if (state === "failed" || (state === "install" && tried.has(a.harness))) {
      inTerminal.current.add(a.harness);
      call("install_agent_in_terminal", { harness: a.harness }, LOCAL).catch(() => {});
      return setState(a.harness, "install");
    }
    setTried((t) => new Set(t).add(a.harness));
    setState(a.harness, "installing");
    try {
      await call("install_agent", { harness: a.harness }, LOCAL);
      setState(a.harness, undefined);
      await readAgents();
      void refreshAvailability();
      await signIn(a.harness);
    } catch (err) {
      setErrors((e) => ({ ...e, [a.harness]: errorText(err) }));
      setState(a.harness, "failed");
    }
  };
  const actGithub = async (state: CardState) => {
    if (state === "failed") return void openLink(GH_PAGE, { external: true });
    if (state === "signin" || state === "signing") {
      setState("github", "signing");
      if (isBrowserMode()) return setToRun({ key: "github", command: GH_LOGIN_COMMAND });
      return void call("run_gh_login", { server: null }, LOCAL).catch(() => setState("github", undefined));
    }
    if (isBrowserMode()) return setToRun({ key: "github", command: GH_INSTALL_COMMAND });
    setState("github", "installing");
    try {
      await call("install_gh", {}, LOCAL);
      const found = await call<boolean>("recheck_gh", {}, LOCAL).catch(() => false);
      if (found === true) {
        setState("github", undefined);
        await readGithub();
        await actGithub("signin");
      } else {
        setErrors((e) => ({ ...e, github: "GitHub CLI installed, but Nolm can't find it" }));
        setState("github", "failed");
      }
    } catch (err) {
      const text = errorText(err);
      if (text === "no-brew") {
        setState("github", undefined);
        openLink(GH_PAGE, { external: true });
      } else {
        setErrors((e) => ({ ...e, github: text }));
        setState("github", "failed");
      }
    }
  };

  const card = (key: string, label: string, state: CardState, index: number, act: () => void, wide = false) => {
    const shown = index < revealed ? state : "checking";
    return (
      <button
        key={key}
        type="button"
        className="ob-card"
        data-card={key}
        data-state={shown}
        data-wide={wide ? "" : undefined}
        title={shown === "failed" ? errors[key] : undefined}
        disabled={!actionable(shown)}
        onClick={act}
      >
        <span className="ob-card-label">{label}</span>
        <span className="ob-card-state">{CAPTIONS[shown]}</span>
      </button>
    );
  };
  return (
    <div className="ob-setup" data-step="setup">
      <h1 className="ob-heading">
        Set up an agent, <span className="ob-dim">one is enough,</span> and GitHub too.
      </h1>
      <div className="ob-cards">
        {list.map((a, i) => card(a.harness, a.label, agentStates[i], i, () => void actAgent(a, agentStates[i])))}
        {card("github", "GitHub CLI", ghState, agents ? list.length : 1, () => void actGithub(ghState), true)}
      </div>
      {toRun && runCommand && <RunCommand key={toRun.key} command={runCommand} onCheck={() => Promise.all([readAgents(), readGithub()])} />}
      {goOn && !done && (
        <div className="ob-go-on">
          {ghState !== "ready" && <p className="ob-note">GitHub can wait: pull requests need it, tasks do not.</p>}
          <button type="button" className="ob-continue" onClick={onDone}>
            Continue
          </button>
        </div>
      )}
    </div>
  );
}

// The welcome bot's face, its eyes on the pointer.
function Face() {
  return (
    <span className="ob-face">
      <BotFace seed="Nolm Bot" avatar={{ shape: "nub", hue: 250 }} size={96} follow />
    </span>
  );
}

const TILES = [
  "The bot routes your messages to tasks and keeps you informed.",
  "Merge finished work right from the chat.",
  "Waiting on you catches what you missed.",
  "Jump into any task, any time.",
];

function BotStep({ onDone }: { onDone: () => void }) {
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    button.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      onDone();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDone]);
  return (
    <div className="ob-bot" data-step="bot">
      <Face />
      <h1 className="ob-heading">Meet Nolm Bot.</h1>
      <blockquote className="ob-quote">“I stopped juggling tabs. I tell the bot what I want and it keeps every task moving.”</blockquote>
      <div className="ob-tiles">
        {TILES.map((t) => (
          <div key={t} className="ob-tile">
            {t}
          </div>
        ))}
      </div>
      <button ref={button} type="button" className="ob-continue" onClick={onDone}>
        Continue
      </button>
    </div>
  );
}

// Opens the welcome bot's chat, when it has one, on the new-task page's place.
async function openWelcomeBot(): Promise<void> {
  const bots = await call<BotLike[]>("list_bots", {}, LOCAL).catch(() => []);
  const bot = welcomeBot(Array.isArray(bots) ? bots : []);
  if (!bot) return;
  let chat: { sessionId: string; modified?: string } | null = null;
  for (const list of sessionStore.listStore.items.values()) {
    for (const item of list) {
      if (item.cwd !== bot.path) continue;
      if (!chat || (item.modified ?? "") > (chat.modified ?? "")) chat = item;
    }
  }
  if (chat) sessionStore.select(chat.sessionId);
}

export function Onboarding({ onFinish }: { onFinish: () => void }) {
  const [step, setStep] = useState<"welcome" | "setup" | "bot">("welcome");
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer);
  const finish = () => {
    onFinish();
    closeSettings();
    void openWelcomeBot().finally(() => {
      requestAnimationFrame(() => (document.querySelector(".composer textarea, .composer [contenteditable]") as HTMLElement | null)?.focus());
    });
  };
  return (
    <div ref={layer} className="ob-layer" role="dialog" aria-modal="true" aria-label="Welcome to Nolm" data-screen="onboarding">
      <header className="title-strip ob-strip">
        <div className="title-spacer" />
        {step === "bot" && <MusicControl />}
        <WindowControls />
      </header>
      <LinkNote />
      <div className="ob-body">
        {step === "welcome" && <Welcome onDone={() => setStep("setup")} />}
        {step === "setup" && <Setup onDone={() => setStep("bot")} />}
        {step === "bot" && <BotStep onDone={finish} />}
      </div>
    </div>
  );
}

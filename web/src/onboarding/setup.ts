// The set-up step's cards: each agent's state from `agent_accounts`, the
// GitHub card's, the one-by-one reveal and when the step moves on.
import { isLinkFailure } from "../bridge/errors";
import { HARNESSES } from "../composer/tables";

export type CardState = "checking" | "ready" | "signin" | "install" | "installing" | "signing" | "failed";

export const CAPTIONS: Record<CardState, string> = {
  checking: "Checking…",
  ready: "Ready",
  signin: "Sign in",
  install: "Install",
  installing: "Installing…",
  signing: "Finish signing in",
  failed: "Install by hand",
};

export interface HarnessAccounts {
  harness: string;
  label: string;
  installed: boolean;
  accounts?: Array<{ state?: string }>;
}

// A local action's state overrides the answer unless the agent is ready.
export function agentState(answer: HarnessAccounts | null | undefined, local: CardState | undefined): CardState {
  let state: CardState = "checking";
  if (answer) {
    if (!answer.installed) state = "install";
    else state = (answer.accounts ?? []).some((a) => a.state === "logged_in") ? "ready" : "signin";
  }
  if (local && state !== "ready") return local;
  return state;
}

export interface GithubReading {
  installed: boolean | null;
  connected: boolean | null;
}

// A GitHub read that failed: one lost with the link to the server says
// nothing of the tool (the layer's link note says what went wrong), so the
// card keeps what it read before.
export function ghAfterFailure(before: GithubReading, error: unknown): GithubReading {
  return isLinkFailure(error) ? before : { installed: false, connected: null };
}

// `installed` from `recheck_gh`, `connected` from `get_integrations`.
export function githubState(installed: boolean | null, connected: boolean | null, local: CardState | undefined): CardState {
  let state: CardState = "checking";
  if (installed === false) state = "install";
  else if (installed === true && connected !== null) state = connected ? "ready" : "signin";
  if (local && state !== "ready") return local;
  return state;
}

// Agents in the harness order of the composer, unknown ones after.
export function orderedAgents(answer: readonly HarnessAccounts[]): HarnessAccounts[] {
  const rank = (h: string) => {
    const i = (HARNESSES as readonly string[]).indexOf(h);
    return i < 0 ? HARNESSES.length : i;
  };
  return [...answer].sort((a, b) => rank(a.harness) - rank(b.harness));
}

export const FIRST_REVEAL_MS = 900;
export const NEXT_REVEAL_MS = 260;
export const SETUP_DONE_MS = 1_600;

// How many cards show their state: the next one waits while it checks.
export function nextRevealed(revealed: number, states: readonly CardState[]): number {
  if (revealed >= states.length) return revealed;
  return states[revealed] === "checking" ? revealed : revealed + 1;
}

// Every state shown, none checking, one agent and GitHub ready.
export function setupDone(revealed: number, agents: readonly CardState[], github: CardState): boolean {
  const all = [...agents, github];
  if (revealed < all.length || all.includes("checking")) return false;
  return agents.includes("ready") && github === "ready";
}

// One ready agent is enough to go on: GitHub is offered, never required.
export function canContinue(revealed: number, agents: readonly CardState[], github: CardState): boolean {
  return revealed >= agents.length + 1 && agents.includes("ready") && github !== "checking";
}

// What the page in a browser shows in place of a sign-in or install it
// cannot open a terminal for.
export const GH_LOGIN_COMMAND = "gh auth login";
export const GH_INSTALL_COMMAND = "sudo apt install gh";

export const actionable = (s: CardState) => s === "install" || s === "signin" || s === "signing" || s === "failed";

export const WELCOME_MUSIC_FULL_MS = 4_900;
export const WELCOME_CHIME_MS = 1_900;
export const WELCOME_WORDS_MS = 5_200;
export const WELCOME_WORD_STEP_MS = 120;
export const WELCOME_DONE_MS = 9_200;

export interface BotLike {
  id: string;
  name: string;
  path: string;
  welcome?: string | null;
}

// The bot marked `welcome`, else the first.
export function welcomeBot(bots: readonly BotLike[]): BotLike | null {
  return bots.find((b) => b.welcome) ?? bots[0] ?? null;
}

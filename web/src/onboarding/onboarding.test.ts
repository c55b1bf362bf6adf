import { describe, expect, it } from "vitest";
import { choosingTexts, isNoSiteRefusal, onboardingShows, signInScreen, type GateFacts } from "../account/signInTexts";
import type { AccountState } from "../account/accountState";
import { chimeStarts } from "./audio";
import { agentState, canContinue, ghAfterFailure, githubState, nextRevealed, orderedAgents, setupDone, welcomeBot, type CardState } from "./setup";

const state = (over: Partial<AccountState> = {}): AccountState => ({ user: null, signingIn: null, finishing: false, error: null, emailOff: false, ...over });

describe("the sign-in screen's texts", () => {
  it.each<[Partial<AccountState>, string | null, boolean, boolean, string, string]>([
    [{}, null, false, false, "Welcome to Nolm", "Pick an account to sign in with."],
    [{}, null, false, true, "You've been signed out", "Sign in again. Your agents are still running."],
    [{ error: "cancelled" }, null, false, false, "Sign-in was cancelled", "Pick an account to try again."],
    [{ error: "timed_out" }, null, false, true, "Sign-in timed out", "Pick an account to try again."],
    [{ error: "account: 500" }, null, false, false, "account: 500", "Pick an account to try again."],
    [{ error: "offline" }, null, true, false, "Welcome to Nolm", "Check your connection, or skip for now."],
    [{ error: "cancelled" }, null, true, false, "Welcome to Nolm", "Check your connection, or skip for now."],
  ])("%j (failure %j, offline %j, signed out here %j)", (over, failure, offline, signedOutHere, caption, heading) => {
    expect(choosingTexts({ state: state(over), failure, offline, signedOutHere })).toEqual({ caption, heading });
  });
  it("says there is nothing to sign in to once the server refused for want of an account site", () => {
    expect(choosingTexts({ state: state(), failure: null, offline: false, signedOutHere: false, noSite: true })).toEqual({
      caption: "This server has no account site",
      heading: "There is nothing to sign in to: skip for now.",
    });
    expect(isNoSiteRefusal("no account site is configured: set NOLM_ACCOUNT_URL to its address and start the server again")).toBe(true);
    expect(isNoSiteRefusal("offline")).toBe(false);
  });
  it("shows a failed read as the caption", () => {
    expect(choosingTexts({ state: null, failure: "could not reach the account site", offline: false, signedOutHere: false }).caption).toBe(
      "could not reach the account site",
    );
  });
});

describe("when the screens show", () => {
  const facts = (over: Partial<GateFacts>): GateFacts => ({
    onboarded: true,
    signedInBefore: false,
    skipped: false,
    asked: false,
    settled: true,
    user: false,
    onboarding: false,
    ...over,
  });
  it.each<[Partial<GateFacts>, string]>([
    [{}, "shown"],
    [{ settled: false }, "empty"],
    // a profile that had an account keeps the window while the first read runs
    [{ settled: false, signedInBefore: true }, "hidden"],
    [{ skipped: true }, "hidden"],
    // a user who skipped sees it again only when the settings page asks
    [{ skipped: true, asked: true }, "shown"],
    [{ user: true, asked: true }, "hidden"],
    [{ onboarding: true }, "hidden"],
  ])("%j: %s", (over, expected) => {
    expect(signInScreen(facts(over))).toBe(expected);
  });
  it("runs the onboarding only on a profile neither onboarded nor signed in", () => {
    expect(onboardingShows(false, false)).toBe(true);
    expect(onboardingShows(true, false)).toBe(false);
    expect(onboardingShows(false, true)).toBe(false);
  });
});

describe("the set-up cards", () => {
  const agent = (installed: boolean, states: string[] = []) => ({ harness: "codex", label: "Codex", installed, accounts: states.map((s) => ({ state: s })) });
  it.each<[ReturnType<typeof agent> | null, CardState | undefined, CardState]>([
    [null, undefined, "checking"],
    [agent(false), undefined, "install"],
    [agent(true, ["logged_out", "logged_in"]), undefined, "ready"],
    [agent(true, ["logged_out"]), undefined, "signin"],
    [agent(true, ["unknown"]), "signing", "signing"],
    [agent(false), "failed", "failed"],
    // a local action never hides a ready agent
    [agent(true, ["logged_in"]), "installing", "ready"],
  ])("%j with local %j reads %j", (answer, local, expected) => {
    expect(agentState(answer, local)).toBe(expected);
  });
  it("reads GitHub from its tool and its integration", () => {
    expect(githubState(null, null, undefined)).toBe("checking");
    expect(githubState(false, null, undefined)).toBe("install");
    expect(githubState(true, null, undefined)).toBe("checking");
    expect(githubState(true, false, undefined)).toBe("signin");
    expect(githubState(true, true, "signing")).toBe("ready");
  });
  it.each<[string, boolean]>([
    // the page's link to its server failed: the tool is not known to be missing
    ["could not reach nolm-serve at ws://127.0.0.1:7317", true],
    ["nolm-serve refused: wrong token", true],
    ["connection to nolm-serve closed", true],
    ["lost the connection to far", true],
    // the server answered with a failure of its own
    ["gh: permission denied", false],
  ])("a GitHub read failing with %j keeps what the card read before: %j", (text, keeps) => {
    const before = { installed: true, connected: false };
    expect(ghAfterFailure(before, new Error(text))).toEqual(keeps ? before : { installed: false, connected: null });
  });
  it("reveals one card at a time, waiting on one that checks, and moves on only with an agent and GitHub ready", () => {
    const states: CardState[] = ["ready", "checking", "install", "ready"];
    expect(nextRevealed(0, states)).toBe(1);
    expect(nextRevealed(1, states)).toBe(1);
    expect(nextRevealed(4, states)).toBe(4);
    expect(setupDone(3, ["ready", "install"], "ready")).toBe(true);
    expect(setupDone(2, ["ready", "install"], "ready")).toBe(false);
    expect(setupDone(3, ["install", "install"], "ready")).toBe(false);
    expect(setupDone(3, ["ready", "install"], "signin")).toBe(false);
    // no agent installed: never
    expect(setupDone(2, ["install"], "ready")).toBe(false);
  });
  it.each<[number, CardState[], CardState, boolean]>([
    // one ready agent is enough: GitHub signed out or missing does not hold the step
    [3, ["ready", "install"], "signin", true],
    [3, ["ready", "install"], "install", true],
    [3, ["ready", "install"], "failed", true],
    [3, ["ready", "install"], "ready", true],
    [2, ["ready", "install"], "signin", false],
    [3, ["signin", "install"], "ready", false],
    [3, ["ready", "install"], "checking", false],
  ])("lets the user go on with %j cards revealed of %j and GitHub %j: %j", (revealed, agents, github, expected) => {
    expect(canContinue(revealed, agents, github)).toBe(expected);
  });
  it("orders agents as the composer does, and picks the welcome bot", () => {
    const list = ["opencode", "claude_code", "mystery", "codex"].map((h) => ({ harness: h, label: h, installed: true }));
    expect(orderedAgents(list).map((a) => a.harness)).toEqual(["claude_code", "codex", "opencode", "mystery"]);
    const bots = [
      { id: "a", name: "A", path: "/a" },
      { id: "b", name: "B", path: "/b", welcome: "Hi" },
    ];
    expect(welcomeBot(bots)?.id).toBe("b");
    expect(welcomeBot(bots.slice(0, 1))?.id).toBe("a");
    expect(welcomeBot([])).toBeNull();
  });
  it("starts the chime's tones 0.12 s apart from 0.2 s before its time, never sooner than 0.05 s", () => {
    expect(chimeStarts(1).map((t) => Number(t.toFixed(2)))).toEqual([0.8, 0.92, 1.04, 1.16]);
    expect(chimeStarts(0)[0]).toBe(0.05);
  });
});

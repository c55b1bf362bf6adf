import { describe, expect, it, vi } from "vitest";
import { AvailabilityStore, RECHECK_MS, type AvailabilityEntry } from "./availability";
import { accountDetail, chosenMethod, formProvider, methodOfAuthType, notInstalledText, reauthorizing, CUSTOM_PROVIDER, type AgentAccount } from "./accounts";
import { setHarnessEnabled } from "../composer/tables";
import { sendHold } from "./AgentNotices";
import { LOCAL } from "../bridge";

const codexMissing: AvailabilityEntry = { harness: "codex", available: false, reason: "Codex isn't installed, so this session can't start." };
const claude: AvailabilityEntry = { harness: "claude_code", available: true };

function fakeCalls() {
  const calls: { cmd: string; args: Record<string, unknown>; server?: string }[] = [];
  const answers = new Map<string, () => Promise<unknown>>();
  const invoke = vi.fn((cmd: string, args: Record<string, unknown>, server?: string) => {
    calls.push({ cmd, args, server });
    return (answers.get(`${cmd}@${server}`) ?? (() => Promise.resolve(null)))();
  });
  return { calls, answers, invoke };
}

describe("the availability store", () => {
  it("reads each machine once at a time and keeps what was known on a failure", async () => {
    const t = fakeCalls();
    let release!: (v: unknown) => void;
    t.answers.set("agent_availability@local", () => new Promise((r) => (release = r)));
    const store = new AvailabilityStore(t.invoke);
    expect(store.availability("local")).toBeNull();
    expect(store.availability("local")).toBeNull();
    expect(t.calls.filter((c) => c.cmd === "agent_availability")).toHaveLength(1);
    release([claude, codexMissing]);
    await vi.waitFor(() => expect(store.availability("local")).toHaveLength(2));
    expect(store.unavailable("codex", "local")).toEqual(codexMissing);
    expect(store.unavailable("claude_code", "local")).toBeNull();

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    t.answers.set("agent_availability@local", () => Promise.reject(new Error("link lost")));
    await store.refresh("local");
    expect(store.availability("local")).toHaveLength(2);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("link lost"));
    warn.mockRestore();

    // A server's entries are its own.
    t.answers.set("agent_availability@s1", () => Promise.resolve([{ ...claude, available: false }]));
    await store.refresh("s1");
    expect(store.unavailable("claude_code", "s1")).not.toBeNull();
    expect(store.unavailable("claude_code", "local")).toBeNull();
  });

  it("reads again on live_state only for machines it knows", async () => {
    const t = fakeCalls();
    t.answers.set("agent_availability@local", () => Promise.resolve([claude]));
    const store = new AvailabilityStore(t.invoke);
    store.onLiveState("local");
    expect(t.calls).toHaveLength(0);
    await store.refresh("local");
    store.onLiveState("local");
    store.onLiveState("s9");
    expect(t.calls.map((c) => `${c.cmd}@${c.server}`)).toEqual(["agent_availability@local", "agent_availability@local"]);
  });

  it("rechecks missing agents per machine at most once per period, a failed recheck counting as false", async () => {
    const t = fakeCalls();
    let now = 1_000_000;
    t.answers.set("agent_availability@local", () => Promise.resolve([claude, codexMissing]));
    t.answers.set("agent_availability@s1", () => Promise.resolve([claude]));
    t.answers.set("recheck_agent@local", () => Promise.reject(new Error("no")));
    const store = new AvailabilityStore(t.invoke, () => now);
    await store.refresh("local");
    await store.refresh("s1");
    t.calls.length = 0;
    await store.recheckMissing();
    expect(t.calls.map((c) => `${c.cmd}@${c.server}`)).toEqual(["recheck_agent@local", "agent_availability@local"]);
    expect(t.calls[0].args).toEqual({ harness: "codex" });
    t.calls.length = 0;
    now += RECHECK_MS - 1;
    await store.recheckMissing();
    expect(t.calls).toHaveLength(0);
    now += 1;
    await store.recheckMissing();
    expect(t.calls.map((c) => c.cmd)).toEqual(["recheck_agent", "agent_availability"]);
  });
});

describe("hiding agents from the picker", () => {
  it.each([
    [[], "codex", false, ["codex"]],
    [["codex"], "codex", true, []],
    [["pi"], "codex", false, ["codex", "pi"]],
    // the last one shown stays
    [["claude_code", "codex", "pi", "fx", "grok"], "opencode", false, null],
    // nothing stored hides all: switching one off from "all hidden" keeps the rest
    [["claude_code", "codex", "pi", "fx", "grok", "opencode"], "pi", false, ["pi"]],
  ])("%j, %s on=%s gives %j", (disabled, harness, on, want) => {
    expect(setHarnessEnabled(disabled, harness, on)).toEqual(want);
  });
});

describe("accounts", () => {
  it.each([
    ["Claude subscription", "claudeai"],
    ["Anthropic Console", "console"],
    ["ChatGPT subscription", "chatgpt"],
    ["OpenAI API key", "api_key"],
    ["OAuth", "oauth"],
    ["API key", "api_key"],
    ["api key", null],
    ["Something else", null],
    ["constructor", null],
    ["toString", null],
    [null, null],
  ])("auth type %j names the method %j", (type, id) => {
    expect(methodOfAuthType(type)).toBe(id);
  });

  const base: AgentAccount = { label: "Anthropic", state: "logged_in" };
  it.each([
    [{ ...base, authType: "API key", detail: "sk-…abcd" }, "API key · sk-…abcd"],
    [{ ...base, authType: "OAuth" }, "OAuth"],
    [base, "Signed in"],
    [{ ...base, state: "logged_out" as const }, "Not signed in"],
    [{ ...base, state: "unknown" as const }, "Couldn't tell"],
    [{ ...base, state: "logged_out" as const, detail: "Expired" }, "Expired"],
  ])("%j reads %j", (account, text) => {
    expect(accountDetail(account)).toBe(text);
  });

  it("keeps the chosen method while offered, else the one in use, else the only one", () => {
    const key = { id: "api_key", label: "API key", needsKey: true };
    const oauth = { id: "oauth", label: "OAuth" };
    expect(chosenMethod([key, oauth], "oauth", "api_key")).toBe("oauth");
    expect(chosenMethod([key], "oauth", null)).toBe("api_key");
    expect(chosenMethod([key, oauth], "gone", "api_key")).toBe("api_key");
    expect(chosenMethod([key, oauth], null, null)).toBeNull();
    expect(chosenMethod([], "oauth", "oauth")).toBeNull();
  });

  it("reauthorizes only a signed-in account with the method in use", () => {
    expect(reauthorizing(null, "api_key", null)).toBe(false);
    expect(reauthorizing({ ...base, state: "logged_out" }, "api_key", "api_key")).toBe(false);
    expect(reauthorizing(base, "api_key", "api_key")).toBe(true);
    expect(reauthorizing(base, "oauth", "api_key")).toBe(false);
    expect(reauthorizing(base, "oauth", null)).toBe(true);
  });

  it("takes a custom provider's trimmed name and names a missing agent", () => {
    expect(formProvider(CUSTOM_PROVIDER, "  openrouter ")).toBe("openrouter");
    expect(formProvider(CUSTOM_PROVIDER, "  ")).toBeNull();
    expect(formProvider("anthropic", "x")).toBe("anthropic");
    expect(notInstalledText({ harness: "codex", available: false, reason: "Codex isn't installed, so this session can't start." })).toBe("Not installed");
    expect(notInstalledText({ harness: "grok", available: true, reason: "Nolm can't run Grok sessions yet." })).toBe("Nolm can't run Grok sessions yet.");
    expect(notInstalledText({ harness: "grok", available: true, reason: "" })).toBe("Not installed");
    expect(notInstalledText({ harness: "codex", available: false, reason: "Codex needs Node 18 or newer." })).toBe("Codex needs Node 18 or newer.");
    expect(notInstalledText(undefined)).toBe("Not installed");
  });
});

describe("sending held while an agent updates", () => {
  it.each<[string, string | null, string, string, string | null]>([
    ["the session's agent updating here", "codex", "codex", LOCAL, "Updating Codex. Send once it finishes."],
    ["another agent updating", "pi", "codex", LOCAL, null],
    ["nothing updating", null, "codex", LOCAL, null],
    ["a session on another machine", "codex", "codex", "far", null],
  ])("%s", (_, running, harness, machine, text) => {
    expect(sendHold(running, harness, machine)).toBe(text);
  });
});

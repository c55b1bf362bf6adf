import { describe, expect, it } from "vitest";
import { accountReads } from "./account_reads";
import type { HarnessAccounts } from "./setup";

const claude = (signedIn: boolean): HarnessAccounts => ({
  harness: "claude_code",
  label: "Claude Code",
  installed: true,
  accounts: [{ state: signedIn ? "logged_in" : "logged_out" }],
});

// The set-up step's reads over a fake window: answers come when the test
// gives them, focus and the end of a sign-in terminal when it says so.
function rig() {
  const asked: Array<(agents: HarnessAccounts[]) => void> = [];
  const applied: HarnessAccounts[][] = [];
  let focus: (focused: boolean) => void = () => {};
  let ended: (harness: string) => void = () => {};
  const reads = accountReads({
    fetch: () => new Promise((resolve) => asked.push(resolve)),
    apply: (agents) => applied.push(agents),
    failed: () => {},
    onFocus: (l) => ((focus = l), () => {}),
    onLoginEnded: (l) => ((ended = l), () => {}),
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { reads, asked, applied, focus: (f: boolean) => focus(f), ended: (h: string) => ended(h), settle };
}

describe("the set-up step's reads of the agents' accounts", () => {
  it("reads again on focus while a sign-in it started is not ready, and no more once it is", async () => {
    const r = rig();
    void r.reads.read();
    r.asked[0]([claude(false)]);
    await r.settle();
    // no sign-in started: focus reads nothing
    r.focus(false);
    r.focus(true);
    expect(r.asked.length).toBe(1);
    r.reads.signingIn("claude_code");
    r.focus(false);
    expect(r.asked.length).toBe(1);
    r.focus(true);
    expect(r.asked.length).toBe(2);
    r.asked[1]([claude(false)]);
    await r.settle();
    r.focus(true);
    expect(r.asked.length).toBe(3);
    r.asked[2]([claude(true)]);
    await r.settle();
    expect(r.applied.at(-1)).toEqual([claude(true)]);
    // ready: the window's focus asks no more
    r.focus(true);
    expect(r.asked.length).toBe(3);
  });

  it("reads again when a sign-in terminal has run its command, started here or not", async () => {
    const r = rig();
    r.ended("codex");
    expect(r.asked.length).toBe(1);
    r.asked[0]([claude(true)]);
    await r.settle();
    expect(r.applied).toEqual([[claude(true)]]);
  });

  it("keeps the answer of the last read started, whichever comes first", async () => {
    const r = rig();
    const first = r.reads.read();
    const second = r.reads.read();
    r.asked[1]([claude(true)]);
    r.asked[0]([claude(false)]);
    await Promise.all([first, second]);
    expect(r.applied).toEqual([[claude(true)]]);
  });
});

import { describe, expect, it } from "vitest";
import type { PrMark } from "../pulls/state";
import type { SessionIndexItem } from "../store/types";
import { expandStall, openTaskHint, stallMergeBlocked } from "./stallRow";
import type { Stall } from "./stallWatch";
import { offlineTip } from "./WaitingCard";

describe("a row of the waiting card", () => {
  it.each([
    ["a reply", "Merged it.", true, ["show Merged it."]],
    ["no reply from a task that can be reached", null, true, ["show null", "collapse", "open"]],
    ["no reply from an unreachable task", null, false, ["show null"]],
    ["a reply of an unreachable task", "Waiting on CI.", false, ["show Waiting on CI."]],
  ] as const)("%s", async (_name, reply, reachable, want) => {
    const done: string[] = [];
    await expandStall({
      ask: async () => reply,
      reachable,
      show: (r) => done.push(`show ${r}`),
      collapse: () => done.push("collapse"),
      openTask: () => done.push("open"),
    });
    expect(done).toEqual(want);
  });

  it("hints the primary modifier and Enter on Open task", () => {
    expect(openTaskHint(false)).toBe("Open task (Ctrl+⏎)");
    expect(openTaskHint(true)).toBe("Open task (⌘⏎)");
  });
});

describe("merging a ready stall from the waiting card", () => {
  const pr = { number: 9, url: "https://github.com/o/app/pull/9", state: "OPEN" } as PrMark;
  const stall = (over: Partial<Stall>): Stall => ({
    item: { sessionId: "t" } as SessionIndexItem,
    pr,
    kind: "ready",
    since: 0,
    key: "t:ready:9:x",
    via: "server",
    ...over,
  });
  const far = { offline: "Studio is offline", machine: "Studio" };
  it.each([
    ["a task that can be reached", stall({}), undefined, null],
    ["a waiting stall of an unreachable task", stall({ kind: "waiting", ...far }), undefined, null],
    ["an unreachable task while the access check runs", stall(far), undefined, "Checking whether this machine can merge into o/app…"],
    ["an unreachable task whose repository this machine may merge into", stall(far), { canMerge: true, login: "me" }, null],
    [
      "an unreachable task whose repository this machine may not merge into",
      stall(far),
      { canMerge: false, login: null },
      "This machine's GitHub account can't merge into o/app. Merge once Studio is back.",
    ],
    ["an unreachable task whose pull request names no repository", stall({ ...far, pr: { ...pr, url: "" } }), undefined, "Studio is offline"],
  ] as const)("%s", (_, s, access, want) => {
    expect(stallMergeBlocked(s, access)).toBe(want);
  });

  it("puts the reason under the unreachable task's state, once", () => {
    expect(offlineTip("Studio is offline", null)).toBe("Studio is offline · last known state");
    expect(offlineTip("Studio is offline", "Checking whether this machine can merge into o/app…")).toBe(
      "Studio is offline · last known state\nChecking whether this machine can merge into o/app…",
    );
    expect(offlineTip("Studio is offline", "Studio is offline")).toBe("Studio is offline · last known state");
  });
});

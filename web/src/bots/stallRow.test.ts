import { describe, expect, it } from "vitest";
import { expandStall, openTaskHint } from "./stallRow";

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

import { beforeEach, describe, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({ browser: false, calls: [] as string[] }));
vi.mock("../bridge", async (real) => ({
  ...(await real<typeof import("../bridge")>()),
  errorText: String,
  isBrowserMode: () => bridge.browser,
  call: (cmd: string) => {
    bridge.calls.push(cmd);
    return Promise.resolve(false);
  },
}));

const { noteMerge } = await import("./StarPrompt");

describe("noting a merge for the star prompt", () => {
  beforeEach(() => (bridge.calls = []));
  it.each([
    ["the desktop window asks its shell", false, ["note_merge_for_star"]],
    ["a browser tab asks nothing of a server that has no such command", true, []],
  ])("%s", (_name, browser, calls) => {
    bridge.browser = browser;
    noteMerge();
    expect(bridge.calls).toEqual(calls);
  });
});

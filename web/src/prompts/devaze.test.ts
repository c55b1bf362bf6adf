import { beforeEach, describe, expect, it, vi } from "vitest";

// The page's calls and where it runs, set by each case.
const page = vi.hoisted(() => ({ calls: [] as string[], browser: false, platform: "Linux x86_64" }));
vi.mock("../bridge", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../bridge")>()),
  call: async (cmd: string) => void page.calls.push(cmd),
  isBrowserMode: () => page.browser,
}));
vi.mock("../frame/platform", async (importOriginal) => {
  const real = await importOriginal<typeof import("../frame/platform")>();
  return { ...real, platform: () => real.platformFlags(page.platform) };
});

const { applyDevazeSettings, overlayReachable } = await import("./devaze");

beforeEach(() => (page.calls = []));

describe("the overlay's settings", () => {
  it.each([
    ["the desktop window on Linux", false, "Linux x86_64", true],
    ["a browser on Linux, with no desktop shell", true, "Linux x86_64", false],
    ["a phone's browser", true, "iPhone", false],
    ["a web view on no desktop platform", false, "", false],
  ])("reach the overlay only beside the desktop window: %s", async (_where, browser, platform, reached) => {
    page.browser = browser;
    page.platform = platform;
    expect(overlayReachable()).toBe(reached);
    await applyDevazeSettings({ enabled: true, key: "control" });
    expect(page.calls).toEqual(reached ? ["configure_devaze"] : []);
  });
});

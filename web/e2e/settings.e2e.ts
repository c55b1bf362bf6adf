// The settings page in Chromium against the real headless server: opening,
// the tab list's keys, closing, and the Appearance tab's choices kept over a
// reload and a browser restart on the same profile.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { chromiumPath, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";

let browser: Browser;
let server: Served;
const scratch: string[] = [];

beforeAll(async () => {
  browser = await openBrowser();
  server = await startServer();
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (server) removeHome(server.home);
  scratch.forEach(removeHome);
});

async function open(prefs: Record<string, string> = {}, context?: BrowserContext): Promise<Page> {
  const page = context ? await context.newPage() : await browser.newPage({ viewport: { width: 1200, height: 860 } });
  const init = Object.entries(prefs)
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`)
    .join("\n");
  if (init) await page.addInitScript(init);
  await page.goto(server.address);
  await page.waitForSelector("[data-connection='open']");
  return page;
}

const focusedTab = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("data-tab") ?? null);
const shownTab = (page: Page) => page.getAttribute(".st-content", "data-tab");

describe("the settings page", () => {
  it("opens with Ctrl+, on its first tab, moves with the arrows, Home and End, and closes with Escape and Back", async () => {
    const page = await open();
    const watched = watchPage(page);
    await page.keyboard.press("Control+Comma");
    await page.waitForSelector(".settings-page");
    expect(await shownTab(page)).toBe("servers");
    expect(await focusedTab(page)).toBe("servers");
    expect(await page.textContent(".st-tab-body")).toContain("are not available in this build yet.");
    // the tabs in order, the Devaze tab among them on Linux
    const tabs = await page.$$eval('[role="tab"] .st-tab-label', (els) => els.map((e) => e.textContent));
    expect(tabs).toEqual([
      "Servers",
      "Agents",
      "Vault",
      "Transcription",
      "Appearance",
      "Spaces",
      "Integrations",
      "Shortcuts",
      "Devaze",
      "Composer",
      "Breaks",
      "Changelog",
      "About",
    ]);
    await page.keyboard.press("ArrowDown");
    expect(await shownTab(page)).toBe("accounts");
    expect(await focusedTab(page)).toBe("accounts");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    expect(await shownTab(page)).toBe("about"); // wraps
    await page.keyboard.press("Home");
    expect(await shownTab(page)).toBe("servers");
    await page.keyboard.press("End");
    expect(await shownTab(page)).toBe("about");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-page", { state: "detached" });
    await page.click('button[aria-label="Settings"]');
    await page.waitForSelector(".settings-page");
    await page.click(".st-back");
    await page.waitForSelector(".settings-page", { state: "detached" });
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("Appearance: a swatch sets the theme, a dark-only theme says so, and zoom lists only bound keys", async () => {
    const page = await open({ "ulo.shortcuts": JSON.stringify({ "zoom.out": null }) });
    await page.keyboard.press("Control+Comma");
    await page.click('[role="tab"][data-tab="appearance"]');
    await page.click('[role="radio"][aria-label="Catppuccin"]');
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("catppuccin");
    expect(await page.textContent(".st-tab-body")).not.toContain("This theme is dark only.");
    // the swatch group moves with the arrows too
    await page.keyboard.press("ArrowRight");
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("cobalt2");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Cobalt2");
    await page.waitForSelector("text=This theme is dark only.");
    expect(await page.$('[role="radio"]:text("System")')).toBeNull();
    const zoom = await page.textContent(".st-zoom-keys");
    expect(zoom).toContain("In");
    expect(zoom).toContain("Reset");
    expect(zoom).not.toContain("Out");
    await page.close();
  });

  it("keeps a theme and a panel side over a reload and a browser restart on the same profile", async () => {
    const profile = mkdtempSync(join(tmpdir(), "nolm-web-profile-"));
    scratch.push(profile);
    const launch = () =>
      chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath(),
        headless: true,
        args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"],
      });
    let context = await launch();
    let page = await open({}, context);
    await page.keyboard.press("Control+Comma");
    await page.click('[role="tab"][data-tab="appearance"]');
    await page.click('[role="radio"][aria-label="Gruvbox"]');
    await page.click('[role="radio"]:text("Left")');
    expect(await page.getAttribute(".frame", "data-panel-side")).toBe("left");
    await page.reload();
    await page.waitForSelector("[data-connection='open']");
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("gruvbox");
    expect(await page.getAttribute(".frame", "data-panel-side")).toBe("left");
    await context.close();
    context = await launch();
    page = await open({}, context);
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("gruvbox");
    expect(await page.getAttribute(".frame", "data-panel-side")).toBe("left");
    await page.keyboard.press("Control+Comma");
    await page.click('[role="tab"][data-tab="appearance"]');
    expect(await page.getAttribute('[role="radio"][aria-label="Gruvbox"]', "aria-checked")).toBe("true");
    expect(await page.getAttribute('[role="radio"]:text("Left")', "aria-checked")).toBe("true");
    await context.close();
  });
});

// Shortcuts in Chromium against the real headless server: row steps, the
// Alt-held digits, sections, the project filter, the search, sidebar, panel,
// theme, mode, zoom, the first notice, an override that moves another
// shortcut to its fallback, and the key hints.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, seedHome, SOUND_SPY, startFakeSession, type Seeded } from "./list_seed";

let browser: Browser;
let seed: Seeded;
let server: Served;

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedHome();
  server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (seed) removeHome(seed.home);
});

async function open(prefs: Record<string, unknown> = {}): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  const init = Object.entries(prefs)
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(JSON.stringify(v))});`)
    .join("\n");
  await page.addInitScript(`${SOUND_SPY}\n${init}`);
  await page.goto(server.address);
  await page.waitForSelector(".sb-row");
  return page;
}

const rowOrder = (page: Page) => page.$$eval(".sb-list .sb-row[data-session]", (rows) => rows.map((r) => r.getAttribute("data-session")!));
const selected = (page: Page) => page.getAttribute(".sb-row[data-selected]", "data-session").catch(() => null);
const marks = (page: Page) =>
  page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    mode: document.documentElement.dataset.mode,
    zoom: document.documentElement.style.zoom,
    panel: document.querySelector(".frame")?.getAttribute("data-panel"),
    side: document.querySelector(".frame")?.getAttribute("data-panel-side"),
  }));

async function waitSelected(page: Page, id: string) {
  await page.waitForSelector(`.sb-row[data-session="${id}"][data-selected]`, { timeout: 5000 });
}

describe("shortcuts", () => {
  let page: Page;
  let watch: { errors: string[] };
  beforeAll(async () => {
    page = await open();
    watch = watchPage(page);
  });

  it("walks the rows with Primary+Shift+ArrowDown and ArrowUp: forward wraps, backward stops", async () => {
    // reading the unread task moves its row; read it first so the order holds
    await page.click(`.sb-row[data-session="${seed.ids.unread}"]`);
    await page.waitForSelector('.sb-row[data-status="completed"]', { state: "detached" });
    await page.click(".sb-new");
    const rows = await rowOrder(page);
    expect(rows.length).toBeGreaterThan(5);
    expect(await selected(page)).toBeNull();
    await page.keyboard.press("Control+Shift+ArrowDown");
    await waitSelected(page, rows[0]);
    await page.keyboard.press("Control+Shift+ArrowUp");
    await page.waitForTimeout(150);
    expect(await selected(page)).toBe(rows[0]); // stops at the first
    await page.keyboard.press("Control+Shift+ArrowDown");
    await waitSelected(page, rows[1]);
    // to the last, then once more wraps to the first
    for (let i = 2; i < rows.length; i++) await page.keyboard.press("Control+Shift+ArrowDown");
    await waitSelected(page, rows[rows.length - 1]);
    await page.keyboard.press("Control+Shift+ArrowDown");
    await waitSelected(page, rows[0]);
    await page.keyboard.press("Control+Shift+ArrowUp");
    await waitSelected(page, rows[0]);
  });

  it("shows the row digits while Alt is held 300 ms, and Alt+3 jumps to the third row", async () => {
    const rows = await rowOrder(page);
    await page.keyboard.down("Alt");
    await page.waitForTimeout(100);
    expect(await page.locator(".sb-digit").count()).toBe(0); // not yet
    await page.waitForSelector(".sb-digit", { timeout: 2000 });
    const digits = await page.$$eval(".sb-list .sb-row", (rs) => rs.map((r) => r.querySelector(".sb-digit")?.textContent ?? null));
    expect(digits.slice(0, 4)).toEqual(["1", "2", "3", "4"]);
    expect(digits.filter((d) => d !== null)).toHaveLength(Math.min(10, rows.length));
    await page.keyboard.press("3");
    await page.keyboard.up("Alt");
    await waitSelected(page, rows[2]);
    expect(await page.locator(".sb-digit").count()).toBe(0);
    // releasing Alt before 300 ms shows nothing
    await page.keyboard.down("Alt");
    await page.keyboard.up("Alt");
    await page.waitForTimeout(400);
    expect(await page.locator(".sb-digit").count()).toBe(0);
  });

  it("goes to the first row of the next and previous section with Primary+Alt+ArrowDown/Up", async () => {
    const sections = await page.$$eval(".sb-section", (ss) => ss.map((s) => [...s.querySelectorAll(".sb-row")].map((r) => r.getAttribute("data-session")!)));
    await page.click(`.sb-row[data-session="${sections[0][0]}"]`);
    await page.keyboard.press("Control+Alt+ArrowDown");
    await waitSelected(page, sections[1][0]);
    await page.keyboard.press("Control+Alt+ArrowUp");
    await waitSelected(page, sections[0][0]);
    await page.keyboard.press("Control+Alt+ArrowUp");
    await waitSelected(page, sections[0][0]);
  });

  it("steps the project filter with Primary+Alt+ArrowRight and ArrowLeft", async () => {
    expect(await page.textContent(".sb-filter")).toBe("All Projects");
    await page.keyboard.press("Control+Alt+ArrowRight");
    await page.waitForFunction(() => document.querySelector(".sb-filter")?.textContent === "app");
    await page.keyboard.press("Control+Alt+ArrowRight");
    await page.waitForFunction(() => document.querySelector(".sb-filter")?.textContent === "All Projects");
    await page.keyboard.press("Control+Alt+ArrowLeft");
    await page.waitForFunction(() => document.querySelector(".sb-filter")?.textContent === "app");
    await page.keyboard.press("Control+Alt+ArrowLeft");
    await page.waitForFunction(() => document.querySelector(".sb-filter")?.textContent === "All Projects");
  });

  it("hides and shows the sidebar with Primary+B, and Primary+F shows it with its search selected", async () => {
    await page.keyboard.press("Control+b");
    await page.waitForSelector(".sb", { state: "detached" });
    await page.keyboard.press("Control+b");
    await page.waitForSelector(".sb");
    await page.keyboard.press("Control+b");
    await page.waitForSelector(".sb", { state: "detached" });
    await page.keyboard.press("Control+f");
    await page.waitForSelector(".sb-search");
    await page.keyboard.type("child");
    await page.waitForFunction(() => document.querySelectorAll(".sb-list .sb-row").length === 3);
    await page.click(".sb-new"); // the search loses the focus but keeps its text
    await page.keyboard.press("Control+f");
    await page.waitForFunction(() => {
      const input = document.querySelector<HTMLInputElement>(".sb-search");
      return input === document.activeElement && input!.selectionStart === 0 && input!.selectionEnd === input!.value.length && input!.value === "child";
    });
    await page.keyboard.press("Escape");
    await page.waitForSelector(".sb-search", { state: "detached" });
  });

  it("toggles the panel with Primary+E and moves it with Primary+Alt+E", async () => {
    await page.click(".sb-list .sb-row"); // the panel is the shown task's
    await page.waitForSelector(".sb-row[data-selected]");
    const before = await marks(page);
    expect(before).toMatchObject({ panel: "closed", side: "right" });
    await page.keyboard.press("Control+e");
    expect((await marks(page)).panel).toBe("open");
    await page.keyboard.press("Control+e");
    expect((await marks(page)).panel).toBe("closed");
    await page.keyboard.press("Control+Alt+e");
    expect((await marks(page)).side).toBe("left");
    expect(await page.evaluate(() => localStorage.getItem("ulo.panelSide"))).toBe('"left"');
    await page.keyboard.press("Control+Alt+e");
    expect((await marks(page)).side).toBe("right");
  });

  it("changes the theme with Primary+Alt+T, the mode with Primary+Alt+L, and zooms with Primary+=, - and 0", async () => {
    const start = await marks(page);
    await page.keyboard.press("Control+Alt+t");
    const next = await marks(page);
    expect(next.theme).not.toBe(start.theme);
    await page.keyboard.press("Control+Alt+l");
    const flipped = await marks(page);
    await page.keyboard.press("Control+Alt+l");
    expect(flipped.mode).not.toBe((await marks(page)).mode);
    expect(["light", "dark"]).toContain(flipped.mode);
    await page.keyboard.press("Control+Equal");
    expect((await marks(page)).zoom).toBe("1.15");
    await page.keyboard.press("Control+Minus");
    await page.keyboard.press("Control+Minus");
    expect((await marks(page)).zoom).toBe("0.85");
    await page.keyboard.press("Control+0");
    expect((await marks(page)).zoom).toBe("1");
  });

  it("leaves the keyboard on the tab in front after Diff from Add a tab and after Primary+W", async () => {
    await page.locator(".sb-list .sb-row[data-session]").first().click();
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        return active?.getAttribute("data-tab") ?? (active?.matches(".composer textarea.cmp-field") ? "composer" : active?.tagName);
      });
    const settled = (expression: string) => page.waitForFunction(expression, null, { timeout: 5_000 }).catch(() => {});
    await page.getByRole("button", { name: "Add a tab" }).click();
    await page.getByRole("menuitem", { name: "Diff" }).click();
    await page.waitForSelector('.tab[data-tab="changes"][aria-selected="true"]');
    await settled(`document.activeElement?.getAttribute("data-tab") === "changes"`);
    expect(await focused()).toBe("changes");
    // closed, the Diff leaves the chat in front: its tab or its composer
    await page.keyboard.press("Control+w");
    await page.waitForSelector('.tab[data-tab="changes"]', { state: "detached" });
    await settled(`document.activeElement !== document.body`);
    expect(["chat", "composer"]).toContain(await focused());
  });

  it("reads the key hints under the list", async () => {
    await page.click(".sb-new");
    await page.waitForSelector(".sb-row[data-selected]", { state: "detached" });
    expect(await page.textContent(".sb-hints")).toBe("Ctrl+Shift+↓Alt+1–0"); // nothing selected
    await page.click(".sb-list .sb-row");
    await page.waitForSelector(".sb-row[data-selected]");
    const hints = await page.textContent(".sb-hints");
    expect(hints).toContain("Ctrl+Shift+↑ ↓");
    expect(hints).toContain("Alt+1–0");
    expect(await page.getAttribute(".title-strip .icon-button", "title")).toBe("Toggle Sidebar (Ctrl+B)");
    expect(await page.getAttribute(".sb-filter", "title")).toBe("All Projects · Ctrl+Alt+← → or swipe anywhere on the sidebar");
    expect(watch.errors).toEqual([]);
  });

  it("takes the first notice with Primary+G", async () => {
    const rows = await rowOrder(page);
    await page.click(`.sb-row[data-session="${rows[0]}"]`);
    const id = "0190f0a0-0000-7000-8000-00000000cafe";
    const sent = await startFakeSession(page, server.port, server.token, id, "hello", seed.repo);
    expect(sent.ok).toBeTruthy();
    const notice = page.locator('.nt-card[data-kind="completed"]');
    await notice.waitFor({ timeout: 15_000 });
    expect(await notice.locator("button").last().getAttribute("title")).toBe("Ctrl+G");
    await page.keyboard.press("Control+g");
    await waitSelected(page, id);
    await notice.waitFor({ state: "detached" });
    // Primary+N opens the new-task page
    expect(await page.getAttribute(".sb-new", "title")).toBe("New Task (Ctrl+N)");
    await page.keyboard.press("Control+n");
    await page.waitForSelector(".sb-row[data-selected]", { state: "detached" });
  });
});

describe("an override", () => {
  it("of sidebar.toggle to Primary+P loads pulls.open as Primary+Shift+I", async () => {
    const page = await open({ "ulo.shortcuts": { "sidebar.toggle": { key: "p", meta: true, shift: false, alt: false } } });
    expect(await page.getAttribute(".title-strip .icon-button", "title")).toBe("Toggle Sidebar (Ctrl+P)");
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem("ulo.shortcuts")))!);
    expect(stored["pulls.open"]).toEqual({ key: "i", meta: true, shift: true, alt: false });
    await page.keyboard.press("Control+p");
    await page.waitForSelector(".sb", { state: "detached" });
    await page.keyboard.press("Control+b"); // no longer bound
    await page.waitForTimeout(150);
    expect(await page.locator(".sb").count()).toBe(0);
    await page.close();
  });
});

// The session list against the real headless server: seeded sessions in
// their sections, a session started by another client, row actions, the
// reload after a restart, and screenshots of the list.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, HOUR, MARKUP_TITLE, seedHome, shotsDir, SOUND_SPY, wsCall, startFakeSession, type Seeded } from "./list_seed";

let browser: Browser;
const homes: string[] = [];
const servers: Served[] = [];

beforeAll(async () => {
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  for (const s of servers) await s.stop();
  for (const h of homes) removeHome(h);
});

async function serve(seed: Seeded): Promise<Served> {
  homes.push(seed.home);
  const server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
  servers.push(server);
  return server;
}

async function open(server: Served, prefs: Record<string, unknown> = {}): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  const init = Object.entries(prefs)
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(typeof v === "string" ? v : JSON.stringify(v))});`)
    .join("\n");
  await page.addInitScript(`${SOUND_SPY}\n${init}`);
  await page.goto(server.address);
  await page.waitForSelector(".sb-row");
  return page;
}

const row = (id: string) => `.sb-row[data-session="${id}"]`;

async function sectionIds(page: Page): Promise<Record<string, string[]>> {
  return page.$$eval(".sb-section", (sections) =>
    Object.fromEntries(sections.map((s) => [s.getAttribute("data-section"), [...s.querySelectorAll(".sb-row")].map((r) => r.getAttribute("data-session"))])),
  );
}

async function rowMenu(page: Page, id: string, entry: string) {
  await page.click(row(id), { button: "right" });
  await page.click(`.sb-menu button:text-is("${entry}")`);
}

describe("the session list", () => {
  let seed: Seeded;
  let server: Served;
  let page: Page;
  const groups = () => [{ id: 1, columns: [[seed.ids.groupA], [seed.ids.groupB]], space: null }];

  beforeAll(async () => {
    seed = seedHome(85);
    server = await serve(seed);
    page = await open(server, { "ulo.splitGroups": groups() });
  });

  it("lists the seeded sessions in their sections, with marks, ages and tree guides", async () => {
    const ids = seed.ids;
    expect(await sectionIds(page)).toEqual({
      "group:1": [ids.groupA, ids.groupB],
      pinned: [ids.pinned],
      "stage:completed": [ids.unread],
      "stage:idle": [ids.parent, ids.childA, ids.grandchild, ids.childB, ids.worktree, ids.markup],
      "stage:aside": [ids.aside, ids.stale],
    });
    const headings = await page.$$eval(".sb-heading", (hs) => hs.map((h) => h.textContent));
    expect(headings).toEqual(["Group 1", "Pinned"]);
    expect(await page.getAttribute(`${row(ids.unread)} .sb-mark`, "aria-label")).toBe("Unread");
    expect(await page.textContent(`${row(ids.unread)} .sb-age`)).toBe("20m");
    expect(await page.textContent(`${row(ids.pinned)} .sb-age`)).toBe("3h");
    expect(await page.textContent(`${row(ids.markup)} .sb-age`)).toBe("1d");
    // a child with a later sibling keeps its ancestor's guide running
    expect(await page.$$eval(`${row(ids.grandchild)} .sb-guide`, (g) => g.map((x) => x.className))).toEqual([
      "sb-guide sb-guide-full",
      "sb-guide sb-guide-elbow",
    ]);
    expect(await page.$eval(row(ids.aside), (r) => getComputedStyle(r).opacity)).toBe("0.3");
  });

  it("keeps markup in a title as text", async () => {
    expect(await page.textContent(`${row(seed.ids.markup)} .sb-title`)).toBe(MARKUP_TITLE);
    expect(await page.$(`${row(seed.ids.markup)} img`)).toBeNull();
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
  });

  it("draws the settled view 40 rows at a time and searches titles", async () => {
    await page.click('.sb-toggle:text-is("Show settled")');
    await page.waitForSelector('.sb-list[data-view="settled"] .sb-row');
    expect(await page.locator(".sb-row").count()).toBe(40);
    expect(await page.textContent(".sb-heading")).toBe("app");
    await page.$eval(".sb-list", (l) => l.scrollTo({ top: l.scrollHeight }));
    await page.waitForFunction(() => document.querySelectorAll(".sb-row").length === 80);
    await page.click('.sb-toggle:text-is("Search")');
    await page.fill(".sb-search", "task 85");
    await page.waitForFunction(() => document.querySelectorAll(".sb-row").length === 1);
    await page.fill(".sb-search", "zzz");
    expect(await page.textContent(".sb-empty")).toBe('No tasks matching "zzz".');
    await page.press(".sb-search", "Escape");
    await page.click('.sb-toggle:text-is("Show active")');
    await page.waitForSelector(row(seed.ids.parent));
  });

  it("steps the project filter with a tick and keeps it", async () => {
    const played = () => page.evaluate(() => (window as unknown as { __played: string[] }).__played.length);
    const before = await played();
    await page.click(".sb-filter");
    expect(await page.textContent(".sb-filter")).toBe("app");
    expect(await page.evaluate(() => localStorage.getItem("ulo.projectFilter"))).toBe(JSON.stringify(seed.repo));
    expect(await page.locator(".sb-row").count()).toBe(12);
    expect(await played()).toBeGreaterThan(before);
    await page.click(".sb-filter");
    expect(await page.textContent(".sb-filter")).toBe("All Projects");
    // A sideways swipe over the list steps it too, with the same tick.
    const ticks = await played();
    const list = (await page.locator(".sb-list").boundingBox())!;
    await page.mouse.move(list.x + list.width / 2, list.y + 40);
    await page.mouse.wheel(40, 0);
    await page.waitForFunction(() => document.querySelector(".sb-filter")?.textContent === "app");
    expect(await played()).toBeGreaterThan(ticks);
    await page.click(".sb-filter");
    expect(await page.textContent(".sb-filter")).toBe("All Projects");
  });

  it("lists drafts by project and deletes one", async () => {
    const draft = {
      id: "0190f0a0-0000-7000-8000-0000000d0af7",
      prompt: "  Write the release notes\nfrom the merged changes",
      projectPath: seed.repo,
      harness: "claude_code",
      model: "sonnet",
      effort: null,
      permissionMode: "auto",
      fast: false,
      useWorktree: false,
      base: null,
      created: new Date(Date.now() - 2.5 * HOUR).toISOString(),
    };
    const made = await wsCall(page, server.port, server.token, "create_draft", { draft });
    expect(made.err).toBeUndefined();
    await page.click('.sb-toggle:text-is("Show drafts")');
    const draftRow = page.locator(`.sb-draft[data-draft="${draft.id}"]`);
    await draftRow.waitFor();
    expect(await draftRow.locator(".sb-title").textContent()).toBe("Write the release notes");
    expect(await draftRow.locator(".sb-age").textContent()).toBe("2h");
    expect(await page.textContent('[data-section^="drafts:"] .sb-heading')).toBe("app");
    await draftRow.hover();
    await draftRow.locator('button:text-is("Delete")').click();
    await draftRow.waitFor({ state: "detached" });
    expect(await page.textContent(".sb-empty")).toBe("No drafts yet.");
    await page.click('.sb-toggle:text-is("Show active")');
    await page.waitForSelector(row(seed.ids.parent));
  });

  it("shows a session another client starts at once, working, then unread, with a Done notice", async () => {
    await page.click(row(seed.ids.parent));
    // another client: a link of its own from a page of the same origin
    const other = page;
    const id = "0190f0a0-0000-7000-8000-00000000beef";
    const sent = startFakeSession(other, server.port, server.token, id, "slow 1500", seed.repo);
    await page.waitForSelector(row(id), { timeout: 60_000 });
    await page.waitForSelector(`${row(id)} .sb-working`, { timeout: 60_000 });
    expect((await sent).ok).toBeTruthy();
    await page.waitForSelector(`${row(id)} .sb-mark[data-mark="Unread"]`, { timeout: 60_000 });
    const notice = page.locator('.nt-card[data-kind="completed"]');
    await notice.waitFor();
    expect(await notice.locator(".nt-label").textContent()).toBe("Done");
    expect(await notice.locator(".nt-subject").textContent()).toBe("slow 1500");
    await page.waitForFunction(() => (window as unknown as { __played: string[] }).__played.includes("/notification.wav"));
    await page.screenshot({ path: join(shotsDir(), "list-done-notice.png") });
    // the bar stops while the pointer is on the notice
    await notice.hover();
    await page.waitForTimeout(11_000);
    expect(await notice.count()).toBe(1);
    await notice.locator('button:text-is("View")').click();
    await page.waitForSelector(`${row(id)}[data-selected]`);
    await page.waitForFunction((sel) => !document.querySelector(sel), `${row(id)} .sb-mark`);
    expect(await notice.count()).toBe(0);
    // the page clears the mark at once; the server's own write follows it
    const storedStatus = async () =>
      ((await wsCall(other, server.port, server.token, "session_index_item", { sessionId: id })).ok as { status: string }).status;
    await expect.poll(storedStatus, { timeout: 60_000 }).toBe("idle");
  }, 240_000);
});

describe("row actions", () => {
  let seed: Seeded;
  let server: Served;
  let page: Page;
  let second: Page;

  beforeAll(async () => {
    seed = seedHome();
    server = await serve(seed);
    page = await open(server);
    second = await open(server);
  });

  async function inSection(p: Page, id: string): Promise<string | null> {
    return p.$eval(row(id), (r) => r.closest(".sb-section")?.getAttribute("data-section") ?? null).catch(() => null);
  }
  async function follows(id: string, section: string | null) {
    for (const p of [page, second]) {
      await p.waitForFunction(
        ([sel, want]) => {
          const r = document.querySelector(sel!);
          return (r?.closest(".sb-section")?.getAttribute("data-section") ?? null) === want;
        },
        [row(id), section] as const,
      );
    }
  }

  it("pins, sets aside and brings back, in both tabs", async () => {
    const id = seed.ids.markup;
    await rowMenu(page, id, "Pin");
    await follows(id, "pinned");
    await rowMenu(page, id, "Set aside");
    await follows(id, "stage:aside");
    await rowMenu(page, id, "Bring back");
    await follows(id, "stage:idle");
    expect(await inSection(second, id)).toBe("stage:idle");
  });

  it("marks a task unread and reads it again on opening", async () => {
    const id = seed.ids.childB;
    await rowMenu(page, id, "Mark unread");
    await follows(id, "stage:completed");
    await page.click(row(id));
    await follows(id, "stage:idle");
  });

  it("settles a worktree task, asks to delete the worktree and deletes it", async () => {
    const id = seed.ids.worktree;
    await page.hover(row(id));
    await page.click(`${row(id)} .sb-settle`);
    await follows(id, null);
    await page.waitForFunction(() => (window as unknown as { __played: string[] }).__played.includes("/celebration.wav"));
    const notice = page.locator('.nt-card[data-kind="worktree"]');
    await notice.waitFor();
    expect(await notice.locator(".nt-label").textContent()).toBe("Delete worktree?");
    expect(await notice.locator(".nt-subject").textContent()).toBe("Fix the login");
    await page.screenshot({ path: join(shotsDir(), "list-worktree-notice.png") });
    expect(await notice.locator(".nt-detail").textContent()).toBe(
      "1 uncommitted file and 2 commits on no other branch would go with it. The chat stays either way.",
    );
    expect(existsSync(seed.worktree)).toBe(true);
    await notice.locator('button:text-is("Delete")').click();
    await notice.locator('button:text-is("Deleted")').waitFor();
    expect(existsSync(seed.worktree)).toBe(false);
    await notice.waitFor({ state: "detached" });
    // settled, it is in the settled view of the other tab too
    await second.click('.sb-toggle:text-is("Show settled")');
    await second.waitForSelector(row(id));
    await second.hover(row(id));
    await second.click(`${row(id)} .sb-settle:text-is("Unsettle")`);
    await second.waitForSelector(`${row(id)}[data-selected]`);
    await follows(id, "stage:idle");
  });

  it("forks here and in a new worktree", async () => {
    // a session with a conversation to fork
    const id = "0190f0a0-0000-7000-8000-0000000f0e4c";
    const sent = await startFakeSession(page, server.port, server.token, id, "fork me", seed.repo);
    expect(sent.ok).toBeTruthy();
    await page.waitForSelector(`${row(id)} .sb-mark[data-mark="Unread"]`, { timeout: 15_000 });
    const before = await page.locator(".sb-row").count();
    const count = (p: Page, n: number) => p.waitForFunction((want) => document.querySelectorAll(".sb-row").length === want, n);
    await page.click(row(id), { button: "right" });
    await page.click('.sb-menu button:text-is("Fork")');
    await page.click('.sb-menu button:has-text("Fork here")');
    await count(page, before + 1);
    await count(second, before + 1);
    await page.click(row(id), { button: "right" });
    await page.click('.sb-menu button:text-is("Fork")');
    await page.keyboard.press("1");
    await count(page, before + 2);
    await count(second, before + 2);
    const selected = await page.$eval(".sb-row[data-selected]", (r) => r.getAttribute("data-session"));
    expect(selected).not.toBe(id);
    expect(await page.$(".session-error")).toBeNull();
  }, 60_000);

  it("deletes after asking", async () => {
    const id = seed.ids.stale;
    await page.click(row(id), { button: "right" });
    await page.screenshot({ path: join(shotsDir(), "list-row-menu.png") });
    await page.click('.sb-menu button:text-is("Delete")');
    expect(await page.textContent(".sb-confirm p")).toBe("Are you sure?");
    await page.click('.sb-confirm button:text-is("Cancel")');
    await page.click(".sb", { position: { x: 5, y: 5 } });
    await rowMenu(page, id, "Delete");
    await page.click('.sb-confirm button:text-is("Delete")');
    await follows(id, null);
  });
});

describe("deleting a worktree task", () => {
  it("names the unsaved work that goes with it before it deletes", async () => {
    const seed = seedHome();
    const server = await serve(seed);
    const page = await open(server);
    await rowMenu(page, seed.ids.worktree, "Delete");
    await page.waitForSelector(".sb-confirm-note");
    expect(await page.textContent(".sb-confirm p")).toBe("Are you sure?");
    expect(await page.textContent(".sb-confirm-note")).toBe(
      "1 uncommitted file and 2 commits on no other branch will be deleted with fix-login and its branch.",
    );
    await page.click('.sb-confirm button:text-is("Cancel")');
    expect(existsSync(join(seed.worktree, "draft.txt"))).toBe(true);
    await page.close();
  });
});

describe("tokens", () => {
  it("shows a refused token in the error line", async () => {
    const seed = seedHome();
    const server = await serve(seed);
    const page = await browser.newPage();
    await page.goto(server.address.replace(/token=[^&]+/, "token=wrong"));
    await page.waitForSelector(".error-line");
    expect(await page.textContent(".session-error")).toBe("nolm-serve refused: wrong token");
  });
});

describe("screenshots", () => {
  it("draws the list active and settled, light and dark", async () => {
    const seed = seedHome(12);
    const server = await serve(seed);
    const dir = shotsDir();
    for (const mode of ["light", "dark"]) {
      const page = await open(server, {
        "ulo.mode": mode,
        "ulo.splitGroups": [{ id: 1, columns: [[seed.ids.groupA], [seed.ids.groupB]], space: null }],
      });
      const watched = watchPage(page);
      await page.click(row(seed.ids.parent));
      await page.screenshot({ path: join(dir, `list-active-${mode}.png`) });
      await page.click('.sb-toggle:text-is("Show settled")');
      await page.waitForSelector('.sb-list[data-view="settled"] .sb-row');
      await page.screenshot({ path: join(dir, `list-settled-${mode}.png`) });
      expect(watched.errors).toEqual([]);
      await page.close();
    }
    console.log(`screenshots in ${dir}`);
  });
});

// A first-time user in a browser, on a fresh data directory: the new-task
// page with its composer high on the page, "Attach project…" with a typed
// path, a task started, a project another client attaches showing at once,
// completion lists shown whole, and the token out of the address bar.
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { newHome, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, git, shotsDir, wsCall } from "./list_seed";

function repoAt(path: string) {
  mkdirSync(path, { recursive: true });
  git(path, "init", "-q", "-b", "main");
  for (const n of [1, 2, 3, 4, 5, 6]) writeFileSync(join(path, `file${n}.txt`), `${n}\n`);
  git(path, "add", ".");
  git(path, "commit", "-q", "-m", "first");
}

describe("a first-time user in the browser", { timeout: 120_000 }, () => {
  let browser: Browser;
  let scratch: string;
  let server: Served;
  let page: Page;
  let errors: string[];
  const field = ".composer .cmp-field";
  const shoot = (p: Page, name: string) => p.screenshot({ path: join(shotsDir(), `first-run-${name}.png`) });
  const menuPaths = async (p: Page) => {
    await p.click(".cmp-project button");
    const labels = await p.locator(".cmp-menu-popover .cmp-item-label").allTextContents();
    await p.keyboard.press("Escape");
    return labels;
  };

  beforeAll(async () => {
    browser = await openBrowser();
    scratch = newHome();
    chmodSync(scratch, 0o700);
    repoAt(join(scratch, "work", "app"));
    repoAt(join(scratch, "work", "other"));
    const data = join(scratch, "data");
    mkdirSync(data, { mode: 0o700 });
    server = await startServer({ home: data, env: fakeClaudeEnv() });
    page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    errors = watchPage(page).errors;
    await page.goto(server.address);
    await page.waitForSelector(".frame[data-connection=open]");
  });

  afterAll(async () => {
    await browser?.close();
    await server?.stop();
    if (scratch) removeHome(scratch);
  });

  it("takes the token out of the address bar and the history; a reload of the tab still connects", async () => {
    expect(page.url()).toBe(`http://127.0.0.1:${server.port}/`);
    expect(await page.evaluate(() => history.length)).toBe(2); // the blank tab and this page, once
    await page.reload();
    await page.waitForSelector(".frame[data-connection=open]");
    expect(page.url()).toBe(`http://127.0.0.1:${server.port}/`);
    // another tab of the bare page has no token of its own: it says how to
    // get in, and a pasted token opens the page
    const bare = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    const bareErrors = watchPage(bare).errors;
    await bare.goto(`http://127.0.0.1:${server.port}/`);
    expect(await bare.evaluate(() => sessionStorage.length)).toBe(0);
    await bare.waitForSelector('[data-screen="no-token"]');
    const words = await bare.textContent('[data-screen="no-token"]');
    expect(words).toContain("scripts/start");
    expect(words).toContain("~/.nolm/serve-token");
    expect(words).not.toContain("desktop shell");
    await shoot(bare, "bare-address");
    await bare.fill('[data-screen="no-token"] input[aria-label="Token"]', server.token);
    await bare.press('[data-screen="no-token"] input[aria-label="Token"]', "Enter");
    await bare.waitForSelector(".frame[data-connection=open]");
    expect(bare.url()).toBe(`http://127.0.0.1:${server.port}/`);
    expect(bareErrors).toEqual([]);
    await bare.close();
  });

  it("places the composer 13% down the window", async () => {
    const box = await page.locator(".composer .cmp-box").boundingBox();
    expect(box).not.toBeNull();
    expect(Math.abs(box!.y / 800 - 0.13)).toBeLessThan(0.03);
    await shoot(page, "empty");
  });

  it("attaches a typed path from the project menu and starts a task in it", async () => {
    expect(await menuPaths(page)).toEqual(["Attach project…"]);
    await page.click(".cmp-project button");
    await page.click('.cmp-menu-popover .cmp-item:has-text("Attach project…")');
    const dialog = page.locator('[role="dialog"][aria-label="Attach project"]');
    await dialog.waitFor();
    await dialog.locator("button", { hasText: "Enter path" }).click();
    const input = dialog.locator('input[placeholder="~/code/project"]');
    await input.fill(join(scratch, "work", "nowhere"));
    await dialog.locator("button", { hasText: "Attach" }).click();
    await dialog.locator('[role="alert"]').waitFor();
    expect(await dialog.locator('[role="alert"]').textContent()).toContain("no such directory");
    await shoot(page, "attach-refused");
    await input.fill(`  ${join(scratch, "work", "app")} `);
    await shoot(page, "attach-path");
    await input.press("Enter");
    await dialog.waitFor({ state: "detached" });
    expect(await page.textContent(".cmp-project button")).toBe("app");
    await page.fill(field, "hello there");
    await page.press(field, "Enter");
    await page.waitForSelector(".session-page[data-selected]");
    await page.waitForSelector(".tl-text, .tl-final", { timeout: 20_000 });
    expect(await page.locator(".session-error").count()).toBe(0);
    await shoot(page, "task-started");
    // a long title ends before the branch chip, inside its tab
    const id = await page.getAttribute(".session-page[data-selected]", "data-selected");
    const long = "A much longer title than the tab has room for, about the login page, its reset form, the emails it sends and the tests of all three";
    expect((await wsCall(page, server.port, server.token, "rename_session", { sessionId: id, title: long })).err).toBeUndefined();
    await page.locator(".st-title-text", { hasText: long }).waitFor();
    const boxes = await page.evaluate(() => {
      const r = (s: string) => document.querySelector(s)!.getBoundingClientRect();
      const text = document.querySelector(".st-title-text")!;
      const name = document.querySelector(".st-branch-name")!;
      return {
        title: r(".st-title").right,
        chip: r(".st-branch").left,
        chipEnd: r(".st-branch").right,
        tab: r(".tab").right,
        cut: text.scrollWidth > text.clientWidth,
        branchWhole: name.scrollWidth <= name.clientWidth,
      };
    });
    expect(boxes.branchWhole).toBe(true);
    expect(boxes.title).toBeLessThanOrEqual(boxes.chip);
    expect(boxes.chipEnd).toBeLessThanOrEqual(boxes.tab);
    expect(boxes.cut).toBe(true);
    await shoot(page, "long-title");
  });

  it("shows a project another client attached in every open page at once", async () => {
    const second = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    await second.goto(server.address);
    await second.waitForSelector(".frame[data-connection=open]");
    await page.goto(`http://127.0.0.1:${server.port}/`);
    await page.waitForSelector(".frame[data-connection=open]");
    await page.waitForSelector(".composer .cmp-project");
    expect(await menuPaths(page)).toEqual(["app", "Attach project…"]);
    expect((await wsCall(page, server.port, server.token, "add_project", { path: join(scratch, "work", "other") })).ok).toBeTruthy();
    for (const p of [page, second]) {
      await p.click(".cmp-project button");
      await p.locator(".cmp-menu-popover .cmp-item-label", { hasText: /^other$/ }).waitFor({ timeout: 10_000 });
    }
    await shoot(second, "project-from-elsewhere");
    await page.keyboard.press("Escape");
    await second.close();
  });

  it("shows the @ list whole on the new-task page", async () => {
    await page.fill(field, "@file");
    const list = page.locator('.cmp-completion[data-kind="@"]');
    await list.locator(".cmp-completion-row").nth(5).waitFor();
    const seen = await list.evaluate((el) => {
      const r = el.getBoundingClientRect();
      // the topmost element at the list's first and last row is the list
      const first = el.querySelector(".cmp-completion-row")!.getBoundingClientRect();
      const rows = el.querySelectorAll(".cmp-completion-row");
      const last = rows[rows.length - 1].getBoundingClientRect();
      const at = (y: number) => el.contains(document.elementFromPoint(r.left + 20, y));
      return {
        top: r.top,
        bottom: r.bottom,
        height: window.innerHeight,
        first: at(first.top + 4),
        last: at(last.bottom - 4),
        clipped: el.scrollHeight > el.clientHeight + 1,
      };
    });
    expect(seen.top).toBeGreaterThanOrEqual(0);
    expect(seen.bottom).toBeLessThanOrEqual(seen.height);
    expect(seen).toMatchObject({ first: true, last: true, clipped: false });
    await shoot(page, "completion");
  });

  it("opens the drafts from a saved draft's notice", async () => {
    await page.fill(field, "a task for later");
    await page.keyboard.press("Control+s");
    const notice = page.locator('.nt-card[data-kind="draft-saved"]');
    await notice.waitFor();
    expect(await page.locator(".sb-toggle", { hasText: "Show drafts" }).count()).toBe(1);
    await notice.locator('button:text-is("View")').click();
    const active = page.locator(".sb-toggle", { hasText: "Show active" });
    await active.waitFor();
    await shoot(page, "drafts-from-notice");
    await active.click();
  });

  it("has logged no page errors", () => {
    expect(errors).toEqual([]);
  });
});

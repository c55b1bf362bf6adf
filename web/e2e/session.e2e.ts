// The session page against the real headless server: a live session of the
// fake Claude Code started over the WebSocket, the title tab and branch chip,
// seeded logs of the timeline's cases, windowing and scrolling, the Markdown
// mend, a session deleted behind the page's back, and screenshots.
import { rmSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, shotsDir, wsCall, startFakeSession } from "./list_seed";
import { seedTimelines, type TimelineSeed } from "./timeline_seed";

let browser: Browser;
let seed: TimelineSeed;
let server: Served;

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedTimelines(100);
  // gh signed out in a configuration of its own: the merge card's refusal.
  const ghSignedOut = { GH_CONFIG_DIR: join(seed.home, "gh-config"), GH_HOST: "", GH_ENTERPRISE_TOKEN: "", GH_TOKEN: "", GITHUB_TOKEN: "", CI: "" };
  server = await startServer({ home: seed.home, env: { ...fakeClaudeEnv(), ...ghSignedOut } });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (seed) removeHome(seed.home);
});

const row = (id: string) => `.sb-row[data-session="${id}"]`;

async function open(prefs: Record<string, unknown> = {}, dark = false): Promise<{ page: Page; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 820 }, colorScheme: dark ? "dark" : "light" });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: `http://127.0.0.1:${server.port}` });
  const page = await context.newPage();
  const init = Object.entries(prefs)
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(JSON.stringify(v))});`)
    .join("\n");
  await page.addInitScript(init);
  const { errors } = watchPage(page);
  await page.goto(server.address);
  await page.waitForSelector(".sb-row");
  return { page, errors };
}

async function openSession(page: Page, id: string) {
  await page.click(row(id));
  await page.waitForSelector(`.session-page[data-selected="${id}"] .tl-scroller`);
}

const turnOf = (page: Page, prompt: string) => page.locator(".tl-turn", { has: page.locator(`.ub-text:text-is("${prompt}")`) });

describe("the session page", () => {
  it("streams a live session of the fake agent, with its tab, rename and branch chip", async () => {
    const { page, errors } = await open();
    const id = "0190f0b0-0000-7000-8000-00000000aa01";
    const sent = await startFakeSession(page, server.port, server.token, id, "stream 40 300", seed.repo);
    expect(sent.ok).toBeTruthy();
    await page.waitForSelector(row(id));
    await openSession(page, id);
    await page.waitForSelector('.ub-text:text-is("stream 40 300")');
    // the reply arrives piece by piece, then as Markdown
    await page.waitForSelector('[data-testid="streaming"]', { timeout: 15_000 });
    await page.waitForSelector(".tl-final strong:text-is('reply'), .tl-text strong:text-is('reply')", { timeout: 15_000 });
    await page.waitForSelector('[data-testid="streaming"]', { state: "detached" });
    expect(await page.locator(".tl-text li").allTextContents()).toEqual(["first item", "second item"]);

    // the working line while a turn runs
    await wsCall(page, server.port, server.token, "send_msg", {
      sessionId: id,
      prompt: "slow 2500",
      attachmentPaths: [],
      harness: "claude_code",
      model: "sonnet",
      permissionMode: "auto",
      fast: false,
      cwd: seed.repo,
      useWorktree: false,
      isNewSession: false,
    });
    const working = page.locator('[data-testid="working"]');
    await working.waitFor({ timeout: 10_000 });
    expect(["Working", "Cooking", "Brewing", "Thinking"]).toContain(await working.locator(".tl-shimmer").textContent());
    await page.waitForSelector('.tl-text:has-text("echo: slow 2500")', { timeout: 15_000 });
    await working.waitFor({ state: "detached" });

    // the tab: project, " / ", title; a second select within 400 ms edits it
    const tab = page.getByTestId("session-tab");
    expect(await tab.locator(".st-title-text").textContent()).toBe("app / stream 40 300");
    await tab.click();
    await tab.click();
    const field = page.getByLabel("Session title");
    await field.fill("Streaming check");
    await field.press("Escape");
    expect(await tab.locator(".st-title-text").textContent()).toBe("app / stream 40 300");
    await tab.focus();
    await tab.press("Enter");
    await field.fill("Streaming check");
    await field.press("Enter");
    await page.waitForSelector(`${row(id)}:has-text("Streaming check")`);
    expect(await tab.locator(".st-title-text").textContent()).toBe("app / Streaming check");
    // the rename reached the server: a fresh page reads it
    const { page: second } = await open();
    await second.waitForSelector(`${row(id)}:has-text("Streaming check")`);
    await second.context().close();

    // a worktree's branch chip copies its working directory
    await openSession(page, seed.ids.worktree);
    const chip = page.locator(".st-branch");
    expect(await chip.locator(".st-branch-name").textContent()).toBe("fix-login");
    expect(await chip.getAttribute("title")).toBe("Worktree · click to copy the working directory");
    // Its worktree mark is drawn, not a missing-glyph box: text in it must
    // draw unlike a character no font has.
    const mark = await page.evaluate(() => {
      const el = document.querySelector(".st-branch .st-worktree")!;
      const box = el.getBoundingClientRect();
      const text = el.textContent ?? "";
      const drawn = (s: string) => {
        const canvas = document.createElement("canvas");
        canvas.width = 64;
        canvas.height = 64;
        const g = canvas.getContext("2d")!;
        g.font = getComputedStyle(el).font;
        g.fillText(s, 8, 48);
        return canvas.toDataURL();
      };
      return { width: box.width, height: box.height, missing: text.trim() !== "" && drawn(text) === drawn("\u{10FFFD}") };
    });
    expect(mark.width).toBeGreaterThan(0);
    expect(mark.height).toBeGreaterThan(0);
    expect(mark.missing).toBe(false);
    await chip.screenshot({ path: join(shotsDir(), "session-worktree-chip.png") });
    expect(await chip.getAttribute("aria-label")).toBe(`Copy the working directory, ${seed.worktree}`);
    await chip.click();
    await page.waitForSelector('.st-branch .st-copied:text-is("Copied")');
    expect(await chip.getAttribute("title")).toBe("Copied");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(seed.worktree);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("draws the recorded cases of the timeline", async () => {
    const { page, errors } = await open();
    await openSession(page, seed.cases);
    const first = turnOf(page, "Look at the project");
    await first.locator('.tl-segment-line:text-is("3 tool calls")').waitFor();
    expect(await first.locator(".tl-final").textContent()).toBe("The project is a small app.");
    await first.locator(".tl-segment-line").click();
    expect(await first.locator(".tl-call .tl-verb").allTextContents()).toEqual(["Read", "Searched", "Bash"]);
    // opened, the reply stays in the segment and is not drawn twice
    expect(await first.locator('.tl-text:has-text("The project is a small app.")').count()).toBe(1);

    const reads = turnOf(page, "Read the sources");
    const group = reads.locator(".tl-group");
    expect(await group.locator(".tl-toggle-line").first().textContent()).toContain("Read3 files");

    const stale = turnOf(page, "Run the server");
    await stale.locator(".tl-call .tl-toggle-line").click();
    expect(await stale.locator(".tl-result").textContent()).toBe("No result — the session ended before this call finished.");

    const failed = turnOf(page, "Try again");
    expect(await failed.locator(".tl-failure").textContent()).toBe("API Error: 529 overloaded");
    expect(await failed.locator(':text("API Error: 529 overloaded")').count()).toBe(1);

    const rows = turnOf(page, "Keep going");
    await rows.locator(".tl-segment-line").click();
    expect(await rows.locator(".tl-denied").allTextContents()).toEqual([
      "Permission denied. Not allowed to write outside the worktree",
      "The user denied this tool",
    ]);
    expect(await rows.locator(".tl-error").textContent()).toBe("Usage limit reached. Your organization has overage turned off.");
    expect(await rows.locator(".tl-compacted").textContent()).toBe("Compacted · Saved 102k tokens");

    // a relayed message shows its sender and not the header
    const relayed = page.locator(".ub", { has: page.locator('.ub-text:text-is("Please review my branch.")') });
    expect(await relayed.locator(".ub-from-title").textContent()).toBe("Fix the login");
    // a merge that gh refuses shows gh's own text; an issue of the card is started from it
    const merge = page.locator(".tl-merge-card");
    await merge.locator('button:text-is("Merge")').click();
    await merge.locator('button:text-is("Confirm")').click();
    const failedMerge = merge.locator('.tl-card-failed:text-is("Failed")');
    await failedMerge.waitFor();
    expect(await failedMerge.getAttribute("title")).toBe(
      "To get started with GitHub CLI, please run:  gh auth login\nAlternatively, populate the GH_TOKEN environment variable with a GitHub API authentication token.",
    );
    const work = page.locator('.tl-issue-card button:text-is("Work on #7")');
    await work.click();
    // the issue is handed to the session: the card's line says so in place of its button
    await page.locator('.tl-issue-card .tl-card-state:text-is("Started")').waitFor();
    expect(await page.locator('.tl-issue-card button:text-is("Work on #7")').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("keeps agent text that holds markup as text: nothing runs, frames or navigates", async () => {
    const { page, errors } = await open();
    const before = page.url();
    await openSession(page, seed.cases);
    const last = turnOf(page, "Explore and report");
    await last.locator(".tl-segment-line, .tl-text").first().waitFor();
    if (await last.locator(".tl-segment-line").count()) await last.locator(".tl-segment-line").click();
    const text = last.locator(".tl-text").last();
    expect(await text.textContent()).toContain("<script>window.__pwned = 1</script>");
    expect(await text.textContent()).toContain('<iframe src="https://example.com/"></iframe>');
    expect(await page.locator(".tl-scroller iframe, .tl-scroller script, .tl-scroller img[onerror]").count()).toBe(0);
    await text.locator(':text("click me")').click();
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(page.url()).toBe(before);
    expect(page.frames()).toHaveLength(1);
    // the subagent's spawn row
    expect(await last.locator(".tl-subagent-task").textContent()).toBe("Find every test file");
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("opens 100 turns at the newest, pages older ones in near the top, and comes back", async () => {
    const { page, errors } = await open();
    await openSession(page, seed.long);
    await page.waitForSelector('.ub-text:text-is("Question number 100")');
    const scroller = page.locator(".tl-scroller");
    const atBottom = () => scroller.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop <= 40);
    await page.waitForFunction(() => {
      const el = document.querySelector(".tl-scroller")!;
      return el.scrollHeight - el.clientHeight - el.scrollTop <= 40;
    });
    expect(await atBottom()).toBe(true);
    expect(await page.locator('button:text-is("Scroll to bottom")').count()).toBe(0);
    const drawn = () => page.locator(".tl-list").getAttribute("data-drawn").then(Number);
    const loaded = () => page.locator(".tl-list").getAttribute("data-loaded").then(Number);
    const firstPage = await loaded();
    expect(await drawn()).toBeLessThanOrEqual(24);
    // rows far out of view are not in the page
    expect(await page.locator(".tl-turn").count()).toBeLessThan(24);

    // upwards, step by step, up to the top: more turns and older pages, the
    // view stays put. Steps are not counted and the first question is looked
    // for at the top: on a slow machine older pages come late, and rows measured
    // above the view move it down from them, so a first question drawn in the
    // overscan can be dropped again.
    const first = page.locator('.ub-text:text-is("Question number 1")');
    const atTop = () =>
      page.evaluate(() => {
        const el = document.querySelector(".tl-scroller")!;
        const older = document.querySelector(".tl-list")!.getAttribute("data-older");
        return el.scrollTop === 0 && older === null && !document.querySelector(".tl-loading-older");
      });
    const deadline = Date.now() + 120_000;
    while (Date.now() < deadline && !((await atTop()) && (await first.count()))) {
      await page.locator(".tl-loading-older").waitFor({ state: "detached" });
      await page.mouse.move(700, 400);
      await page.mouse.wheel(0, -500);
      await page.waitForTimeout(60);
    }
    await first.waitFor({ timeout: 60_000 });
    expect(await page.locator(".tl-list").getAttribute("data-older")).toBeNull();
    // content that came in above did not move what the reader looks at
    const q1 = page.locator(".ub", { has: page.locator('.ub-text:text-is("Question number 1")') });
    const y1 = await q1.evaluate((el) => el.getBoundingClientRect().top);
    await page.waitForTimeout(400);
    expect(Math.abs((await q1.evaluate((el) => el.getBoundingClientRect().top)) - y1)).toBeLessThan(2);

    // new events below do not shift the view while away from the bottom
    await page.locator('button:text-is("Scroll to bottom")').waitFor();
    await page.click('button:text-is("Scroll to bottom")');
    await page.waitForSelector('button:text-is("Scroll to bottom")', { state: "detached" });
    // at the bottom and still: a smooth scroll still running would carry the
    // view back down past the next wheel
    await page.waitForFunction(
      () =>
        new Promise<boolean>((done) => {
          const el = document.querySelector(".tl-scroller")!;
          const top = el.scrollTop;
          setTimeout(() => done(el.scrollTop === top && el.scrollHeight - el.clientHeight - el.scrollTop <= 40), 300);
        }),
    );
    // the button let the older pages go, as scrolling down does
    expect(await loaded()).toBe(firstPage);
    expect(await page.locator(".tl-list").getAttribute("data-older")).not.toBeNull();
    // the wheel over the button scrolls the timeline
    await page.mouse.move(700, 400);
    await page.mouse.wheel(0, -1500);
    const button = page.locator('button:text-is("Scroll to bottom")');
    await button.waitFor();
    const box = (await button.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const fromBottom = () => scroller.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop);
    const before = await fromBottom();
    await page.mouse.wheel(0, 600);
    await page.waitForFunction((gap) => {
      const el = document.querySelector(".tl-scroller")!;
      return el.scrollHeight - el.clientHeight - el.scrollTop < gap;
    }, before);
    await page.mouse.move(700, 400);
    // and with the keys
    await page.mouse.wheel(0, -1500);
    await page.locator('button:text-is("Scroll to bottom")').waitFor();
    await page.keyboard.press("Control+ArrowDown");
    await page.waitForSelector('button:text-is("Scroll to bottom")', { state: "detached" });
    expect(errors).toEqual([]);
    await page.context().close();
  }, 300_000);

  it("keeps a wheel turn upwards whose first frames still lie near the bottom", async () => {
    const { page } = await open();
    await openSession(page, seed.long);
    await page.waitForSelector('.ub-text:text-is("Question number 100")');
    await page.waitForFunction(() => {
      const el = document.querySelector(".tl-scroller")!;
      return el.scrollHeight - el.clientHeight - el.scrollTop <= 1;
    });
    // The frames of a smooth wheel turn played by hand, each followed by the
    // renders it causes: the first ones still lie within reach of the bottom.
    const frame = (dy: number) =>
      page.evaluate(
        (d) =>
          new Promise<number>((done) => {
            const el = document.querySelector(".tl-scroller")!;
            el.scrollTop += d;
            // Input moves the view and tells of it in one step: no render
            // comes between, as one can after a script's move on a loaded
            // machine (and restores the place the scroll event had not yet
            // recorded).
            el.dispatchEvent(new Event("scroll"));
            requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(el.scrollHeight - el.clientHeight - el.scrollTop), 50)));
          }),
        dy,
      );
    await page.evaluate(() => {
      document.querySelector(".tl-scroller")!.dispatchEvent(new WheelEvent("wheel", { deltaY: -600, bubbles: true }));
    });
    expect(await frame(-10)).toBeGreaterThanOrEqual(9);
    expect(await frame(-20)).toBeGreaterThanOrEqual(29);
    expect(await frame(-570)).toBeGreaterThanOrEqual(599);
    await page.locator('button:text-is("Scroll to bottom")').waitFor();
    // a move down to the bottom sticks again: the button goes
    expect(await frame(10_000)).toBeLessThanOrEqual(1);
    await page.locator('button:text-is("Scroll to bottom")').waitFor({ state: "detached" });
    await page.context().close();
  });

  it("shows Session not found. for a session deleted behind the page's back", async () => {
    const { page } = await open();
    const id = "0190f0b0-0000-7000-8000-00000000aa02";
    const sent = await wsCall(page, server.port, server.token, "send_msg", {
      sessionId: id,
      prompt: "short lived",
      attachmentPaths: [],
      harness: "claude_code",
      model: "sonnet",
      permissionMode: "auto",
      fast: false,
      cwd: seed.repo,
      useWorktree: false,
      isNewSession: true,
    });
    expect(sent.ok).toBeTruthy();
    await page.waitForSelector(row(id));
    await openSession(page, id);
    await page.waitForSelector('.tl-text:has-text("echo: short lived")', { timeout: 15_000 });
    // deleted by another client, with its log gone under it
    const deleted = await wsCall(page, server.port, server.token, "delete_session", { sessionId: id });
    expect(deleted.err).toBeUndefined();
    rmSync(join(seed.home, "sessions", `${id}.jsonl`), { force: true });
    await page.waitForSelector('.session-error:text-is("Session not found.")', { timeout: 15_000 });
    await page.context().close();
  });

  it("takes screenshots: a long turn closed and open, a running turn, light and dark", async () => {
    const dir = shotsDir();
    for (const dark of [false, true]) {
      const { page } = await open({ "ulo.mode": dark ? "dark" : "light" }, dark);
      await openSession(page, seed.cases);
      const first = turnOf(page, "Look at the project");
      await first.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(dir, `timeline-closed-${dark ? "dark" : "light"}.png`) });
      await first.locator(".tl-segment-line").click();
      await first.locator(".tl-call").first().locator(".tl-toggle-line .tl-caret").click();
      await page.screenshot({ path: join(dir, `timeline-open-${dark ? "dark" : "light"}.png`) });
      await page.locator(".tl-issue-card").scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(dir, `timeline-cards-${dark ? "dark" : "light"}.png`) });
      const id = `0190f0b0-0000-7000-8000-00000000ab0${dark ? 2 : 1}`;
      await wsCall(page, server.port, server.token, "send_msg", {
        // A minute of streaming: on a loaded machine the page may open the
        // session seconds after the turn began, and must still see it run.
        sessionId: id,
        prompt: "stream 400 150",
        attachmentPaths: [],
        harness: "claude_code",
        model: "sonnet",
        permissionMode: "auto",
        fast: false,
        cwd: seed.repo,
        useWorktree: false,
        isNewSession: true,
      });
      await page.waitForSelector(row(id));
      await openSession(page, id);
      await page.waitForSelector('[data-testid="streaming"]', { timeout: 15_000 });
      await page.waitForTimeout(1500);
      await page.screenshot({ path: join(dir, `timeline-running-${dark ? "dark" : "light"}.png`) });
      await page.context().close();
    }
    expect(true).toBe(true);
  });
});

// The session's pull request in Chromium against the real headless server
// and Debian's gh at the fake GitHub host: the panel puts it first, its
// description is Markdown with the hidden parts removed, a request that
// turns ready raises "Ready to merge", a double click on the confirm button
// merges it once, and a refused merge keeps its reason until the next action.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";

import { openBrowser, removeHome, startFakeGithub, startServer, watchPage, type FakeGithub, type Served } from "./harness";
import { fakeClaudeEnv, git, seedHome, shootInBothModes, startFakeSession, until, type Seeded } from "./list_seed";

let browser: Browser;
let seed: Seeded;
let github: FakeGithub;
let server: Served;
let hostDir: string;

const head = "worktree-fix-login";
const task = "0190f0b0-0000-7000-8000-00000000e001";
const pull = (over: Record<string, unknown> = {}) => ({
  number: 5,
  state: "OPEN",
  headRefName: head,
  title: "Fix the login",
  body: "## Why\n\nThe **login** failed.\n\n<!-- a note for the bot -->\n[ref]: https://ghe.test/o/app\n",
  rollupState: "PENDING",
  checks: [{ __typename: "CheckRun", name: "ci", status: "IN_PROGRESS", conclusion: null }],
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  ...over,
});

const merges = () =>
  readFileSync(join(hostDir, "requests.jsonl"), "utf8")
    .split("\n")
    .filter((l) => l.includes("mergePullRequest")).length;

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedHome(0);
  git(seed.repo, "remote", "add", "hub", "https://ghe.test/o/app.git");
  hostDir = join(seed.home, "github-host");
  github = await startFakeGithub(hostDir, { "o/app": { prs: [pull()] } });
  server = await startServer({ home: seed.home, env: { ...fakeClaudeEnv(), ...github.env(join(seed.home, "gh-config")), CI: "" } });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  github?.stop();
  if (seed) removeHome(seed.home);
});

describe("the session's pull request", { timeout: 240_000 }, () => {
  it("comes first in the panel, announces itself ready, and merges once on a double click", async () => {
    const page = await browser.newPage({ viewport: { width: 1300, height: 860 } });
    const { errors } = watchPage(page);
    await page.goto(server.address);
    expect((await startFakeSession(page, server.port, server.token, task, "work", seed.worktree)).ok).toBeDefined();
    await page.click(`.sb-row[data-session="${task}"]`, { timeout: 20_000 });
    await page.getByRole("button", { name: "Toggle panel" }).click();
    await page.waitForSelector(".panel-tabs [data-panel-tab='pr']", { timeout: 60_000 });
    expect(await page.$$eval(".panel-tabs [role='tab']", (t) => t.map((x) => x.getAttribute("data-panel-tab")))).toEqual(["pr", "changes"]);
    await page.locator(".panel-tabs [data-panel-tab='pr']").click();
    // the description as Markdown, without its comment or link definition
    await page.waitForSelector(".pr-body h2:text-is('Why')", { timeout: 30_000 });
    expect(await page.textContent(".pr-body strong")).toBe("login");
    const body = await page.textContent(".pr-body");
    expect(body).not.toContain("a note for the bot");
    expect(body).not.toContain("[ref]");
    expect(await page.locator(".nt-card[data-kind='pr']").count()).toBe(0);

    // the checks finish: the marks store learns it and raises the notice
    github.change(
      (s) =>
        (s.repos["o/app"].prs = [
          pull({ rollupState: "SUCCESS", checks: [{ __typename: "CheckRun", name: "ci", status: "COMPLETED", conclusion: "SUCCESS" }] }),
        ]),
    );
    // the seeded "Fix the login" works on the same branch, so both are told
    const notices = page.locator(".nt-card[data-kind='pr']");
    await notices.first().waitFor({ timeout: 90_000 });
    await page.waitForFunction(() => document.querySelectorAll(".nt-card[data-kind='pr']").length === 2);
    expect(await notices.locator(".nt-label").allTextContents()).toEqual(["Ready to merge", "Ready to merge"]);
    expect((await notices.locator(".nt-subject").allTextContents()).sort()).toEqual(["Fix the login", "work"]);

    // "Review" opens the session on its PR view
    await page.locator(".panel-tabs [data-panel-tab='changes']").click();
    await page.waitForSelector(".side-panel[data-view='changes']");
    await notices.filter({ hasText: "work" }).getByRole("button", { name: "Review" }).click();
    await page.waitForSelector(".side-panel[data-view='pr']");
    await shootInBothModes(page, "pr-card-ready");
    await page.getByRole("button", { name: "Squash and merge" }).click();
    await page.getByRole("button", { name: "Confirm squash and merge" }).dblclick();
    // the view stays on the merged request, which offers its branch's deletion
    await page.waitForSelector(".pr-chip:text-is('Merged')", { timeout: 60_000 });
    await page.getByRole("button", { name: "Delete branch" }).waitFor();
    expect(await page.textContent(`.sb-row[data-session="${task}"]`)).toContain("Merged");
    expect(await page.getAttribute(`.sb-row[data-session="${task}"] .sb-pr`, "title")).toMatch(/^Pull request #\d+ · merged$/);
    await shootInBothModes(page, "pr-card-merged");
    await until(() => github.state().repos["o/app"].prs[0].state === "MERGED", "the merge at the host");
    expect(merges()).toBe(1);

    for (const c of github.connects()) expect(c).toBe("ghe.test:443");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("badges each task in the sidebar by its most relevant request", async () => {
    const cases = [
      { name: "b1", prs: [pull({ number: 11, isDraft: true, mergeable: "CONFLICTING" })], badge: "Conflicts", title: "Pull request #11 · open" },
      {
        name: "b2",
        prs: [pull({ number: 12, rollupState: "FAILURE", reviewDecision: "REVIEW_REQUIRED" })],
        badge: "Checks failing",
        title: "Pull request #12 · open",
      },
      // a merged request beside an open draft: the draft is the one that matters
      {
        name: "b3",
        prs: [pull({ number: 13, state: "MERGED" }), pull({ number: 14, isDraft: true, rollupState: "SUCCESS" })],
        badge: "Draft",
        title: "Pull request #14 · open",
      },
    ];
    github.change((s) => (s.repos["o/app"].prs = cases.flatMap((c) => c.prs.map((p) => ({ ...p, headRefName: `worktree-${c.name}` })))));
    const page = await browser.newPage({ viewport: { width: 1300, height: 860 } });
    await page.goto(server.address);
    const ids = cases.map((_, i) => `0190f0b0-0000-7000-8000-00000000e10${i}`);
    for (const [i, c] of cases.entries()) {
      const tree = join(seed.repo, ".claude", "worktrees", c.name);
      git(seed.repo, "worktree", "add", "-q", "-b", `worktree-${c.name}`, tree);
      expect((await startFakeSession(page, server.port, server.token, ids[i], `task ${c.name}`, tree)).ok).toBeDefined();
    }
    for (const [i, c] of cases.entries()) {
      await page.waitForSelector(`.sb-row[data-session="${ids[i]}"]:has-text("${c.badge}")`, { timeout: 60_000 });
      expect(await page.getAttribute(`.sb-row[data-session="${ids[i]}"] .sb-pr`, "title")).toBe(c.title);
      // the request's badge stands before the title
      expect(await page.$eval(`.sb-row[data-session="${ids[i]}"] .sb-pr`, (b) => b.nextElementSibling?.classList.contains("sb-title"))).toBe(true);
    }
    // "Create PR" is offered for a branch with work and no request, and not
    // where a request exists
    // the default branch is read from origin's
    git(seed.repo, "update-ref", "refs/remotes/origin/main", "main");
    const bare = join(seed.repo, ".claude", "worktrees", "b4");
    git(seed.repo, "worktree", "add", "-q", "-b", "worktree-b4", bare);
    writeFileSync(join(bare, "new.txt"), "work\n");
    git(bare, "add", ".");
    git(bare, "commit", "-q", "-m", "work");
    const without = "0190f0b0-0000-7000-8000-00000000e1f0";
    expect((await startFakeSession(page, server.port, server.token, without, "task b4", bare)).ok).toBeDefined();
    await page.click(`.sb-row[data-session="${without}"]`, { timeout: 20_000 });
    await page.waitForSelector(".quick-action:text-is('Create PR')", { timeout: 30_000 });
    await page.click(`.sb-row[data-session="${ids[0]}"]`);
    await page.waitForSelector(".quick-action:text-is('Run server')");
    expect(await page.locator(".quick-action:text-is('Create PR')").count()).toBe(0);
    await page.close();
  });

  it("keeps a refused merge's reason over the read after it, until the next action", async () => {
    const branch = "worktree-b5";
    github.change((s) => (s.repos["o/app"].prs = [pull({ number: 21, headRefName: branch, mergeable: "CONFLICTING", mergeStateStatus: "DIRTY" })]));
    const page = await browser.newPage({ viewport: { width: 1300, height: 860 } });
    // The commands the page's link answered, in order.
    const answered: string[] = [];
    page.on("websocket", (ws) => {
      const asked = new Map<number, string>();
      ws.on("framesent", (f) => {
        const frame = JSON.parse(String(f.payload));
        if (typeof frame.cmd === "string") asked.set(frame.id, frame.cmd);
      });
      ws.on("framereceived", (f) => {
        const frame = JSON.parse(String(f.payload));
        if (asked.has(frame.id) && ("ok" in frame || "err" in frame)) answered.push(asked.get(frame.id)!);
      });
    });
    await page.goto(server.address);
    const tree = join(seed.repo, ".claude", "worktrees", "b5");
    git(seed.repo, "worktree", "add", "-q", "-b", branch, tree);
    const id = "0190f0b0-0000-7000-8000-00000000e150";
    expect((await startFakeSession(page, server.port, server.token, id, "task b5", tree)).ok).toBeDefined();
    await page.click(`.sb-row[data-session="${id}"]`, { timeout: 20_000 });
    await page.getByRole("button", { name: "Toggle panel" }).click();
    await page.locator(".panel-tabs [data-panel-tab='pr']").click({ timeout: 60_000 });
    await page.waitForSelector(".pr-panel :text-is('Conflicts with base')", { timeout: 30_000 });

    const reason = page.locator(".pr-panel > .changes-error", { hasText: "Pull request #21 is not mergeable" });
    await page.getByRole("button", { name: "Squash and merge" }).click();
    await page.getByRole("button", { name: "Confirm squash and merge" }).click();
    await reason.waitFor({ timeout: 30_000 });
    // Told if the reason ever leaves the panel from here on.
    await page.evaluate(() => {
      const w = window as unknown as { reasonLeft: boolean };
      w.reasonLeft = false;
      new MutationObserver(() => {
        if (!document.querySelector(".pr-panel > .changes-error")) w.reasonLeft = true;
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    const merged = answered.lastIndexOf("merge_pr");
    expect(merged).toBeGreaterThanOrEqual(0);
    await until(() => answered.indexOf("prs_for_branch", merged) > merged, "the read after the merge");
    // one frame and a task more for the page to draw that answer
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    expect(await page.evaluate(() => (window as unknown as { reasonLeft: boolean }).reasonLeft)).toBe(false);
    await reason.waitFor();
    expect(github.state().repos["o/app"].prs[0].state).toBe("OPEN");

    // The next action clears it: resolved at the host, the merge goes through.
    github.change((s) => Object.assign(s.repos["o/app"].prs[0], { mergeable: "MERGEABLE", mergeStateStatus: "CLEAN" }));
    await page.getByRole("button", { name: "Squash and merge" }).click();
    await page.getByRole("button", { name: "Confirm squash and merge" }).click();
    await page.waitForSelector(".pr-chip:text-is('Merged')", { timeout: 60_000 });
    expect(await reason.count()).toBe(0);
    await page.close();
  });
});

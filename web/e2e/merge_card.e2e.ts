// A merge card in a bot's chat in Chromium against the real headless server:
// posted by `nolm session merge-card` for a task's open pull request, read
// and merged through Debian's gh at the fake GitHub host. Each refusal shows
// "Failed" with GitHub's own sentence as its tooltip; the last merge goes
// through.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";

import { openBrowser, removeHome, repoRoot, startFakeGithub, startServer, watchPage, type FakeGithub, type Served } from "./harness";
import { fakeClaudeEnv, git, seedHome, startFakeSession, until, type Seeded } from "./list_seed";

let browser: Browser;
let seed: Seeded;
let github: FakeGithub;
let server: Served;
let hostDir: string;
let botFolder: string;

const head = "worktree-fix-login";
const pull = (script: Record<string, unknown> = {}) => ({
  number: 5,
  state: "OPEN",
  headRefName: head,
  title: "Fix the login",
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  ...script,
});

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedHome(0);
  git(seed.repo, "remote", "add", "hub", "https://ghe.test/o/app.git");
  botFolder = join(seed.home, "bots", "b1");
  mkdirSync(botFolder, { recursive: true });
  writeFileSync(join(seed.home, "bots", ".nolm-bot-made"), "");
  writeFileSync(join(seed.home, "bots.json"), JSON.stringify([{ id: "b1", name: "Ada", path: botFolder, created: "2026-01-02T03:04:05.678+00:00" }]));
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

// gh's own refusals, as gh wrote them.
const autoAdvice = "\nTo have the pull request merged after all the requirements have been met, add the `--auto` flag.";
const adminAdvice = "\nTo use administrator privileges to immediately merge the pull request, add the `--admin` flag.";
// Consecutive texts differ, so each wait sees the new refusal.
const refusals: Array<{ what: string; set: (s: Record<string, any>) => void; shown: string }> = [
  {
    what: "no permission",
    set: (s) => (s.repos["o/app"].prs = [pull({ mergeError: "octo does not have the correct permissions to execute `MergePullRequest`" })]),
    shown: "Message: octo does not have the correct permissions to execute `MergePullRequest`, Locations: [{Line:1 Column:42}]",
  },
  {
    what: "checks failing",
    set: (s) => (s.repos["o/app"].prs = [pull({ mergeStateStatus: "BLOCKED" })]),
    shown: "X Pull request #5 is not mergeable: the base branch policy prohibits the merge." + autoAdvice + adminAdvice,
  },
  {
    what: "a required check",
    set: (s) => (s.repos["o/app"].prs = [pull({ mergeError: 'Required status check "ci" is failing.' })]),
    shown: 'Message: Required status check "ci" is failing., Locations: [{Line:1 Column:42}]',
  },
  {
    what: "conflict",
    set: (s) => (s.repos["o/app"].prs = [pull({ mergeStateStatus: "DIRTY" })]),
    shown:
      "X Pull request #5 is not mergeable: the merge commit cannot be cleanly created." +
      autoAdvice +
      "\nRun the following to resolve the merge conflicts locally:\n  gh pr checkout 5 && git fetch hub main && git merge hub/main",
  },
  {
    what: "behind",
    set: (s) => (s.repos["o/app"].prs = [pull({ mergeStateStatus: "BEHIND" })]),
    shown: "X Pull request #5 is not mergeable: the head branch is not up to date with the base branch." + autoAdvice + adminAdvice,
  },
  {
    what: "a forbidden method",
    set: (s) => (s.repos["o/app"].prs = [pull({ mergeError: "Merge commits are not allowed on this repository." })]),
    shown: "Message: Merge commits are not allowed on this repository., Locations: [{Line:1 Column:42}]",
  },
  {
    what: "a rejected token",
    set: (s) => {
      s.repos["o/app"].prs = [pull()];
      s.token = "another";
    },
    shown: "HTTP 401: Bad credentials (https://ghe.test/api/graphql)\nTry authenticating with:  gh auth login",
  },
  {
    what: "an unknown number",
    set: (s) => {
      s.token = "ghe-test-token";
      s.repos["o/app"].prs = [pull({ number: 6 })];
    },
    shown: "GraphQL: Could not resolve to a PullRequest with the number of 5. (repository.pullRequest)",
  },
];

describe("a merge card in a bot's chat", { timeout: 180_000 }, () => {
  it("shows each refusal as Failed with gh's own text, then merges", async () => {
    const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
    const { errors } = watchPage(page);
    await page.goto(server.address);
    const chat = "0190f0b0-0000-7000-8000-00000000d001";
    const task = "0190f0b0-0000-7000-8000-00000000d002";
    expect((await startFakeSession(page, server.port, server.token, chat, "go", botFolder)).ok).toBeDefined();
    expect((await startFakeSession(page, server.port, server.token, task, "work", seed.worktree)).ok).toBeDefined();
    await page.waitForSelector(`.sb-row[data-session="${task}"]`);
    // The bot's chat opens from the bot's row, drawn as a conversation.
    await page.click('.sb-bot[data-bot="b1"]');
    await page.waitForSelector(`.bot-chat-page[data-selected="${chat}"]`);
    // Its first message carries the folder's notes before "go".
    await page.waitForSelector('.bot-chat-page .bc-reply:has-text("echo: [Nolm:")', { timeout: 20_000 });
    // A card is refused while the task still works.
    const taskLog = join(seed.home, "sessions", `${task}.jsonl`);
    await until(() => existsSync(taskLog) && readFileSync(taskLog, "utf8").includes('"turn_completed"'), "the task's turn");
    // The log has the turn's end before the index has the task's status.
    const nolmEnv = { ...process.env, NOLM_HOME: seed.home, NOLM_SESSION_ID: chat, NOLM_ENDPOINT: "" };
    await until(
      () => {
        const listed = JSON.parse(
          execFileSync(join(repoRoot, "build/src/nolm"), ["session", "ls", "--all", "--json"], {
            env: nolmEnv,
            encoding: "utf8",
            stdio: ["ignore", "pipe", "pipe"],
          }),
        ) as { sessionId: string; status: string }[];
        return listed.some((s) => s.sessionId === task && s.status !== "in_progress");
      },
      "the task's status",
      60_000,
    );

    const posted = execFileSync(join(repoRoot, "build/src/nolm"), ["session", "merge-card", task], {
      env: nolmEnv,
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
    });
    expect(posted).toBe("");

    const card = page.locator(".tl-merge-card");
    await card.waitFor({ timeout: 20_000 });
    expect(await card.locator(".tl-pr-number").textContent()).toBe("#5");
    for (const r of refusals) {
      github.change(r.set);
      await card.locator('button:text-is("Merge")').click();
      await card.locator('button:text-is("Confirm")').click();
      const failed = card.locator(".tl-card-failed");
      await expect.poll(() => failed.getAttribute("title"), { timeout: 30_000 }).toBe(r.shown);
      expect(await failed.textContent(), r.what).toBe("Failed");
    }
    expect(github.state().repos["o/app"].prs[0].state).toBe("OPEN");

    // The merge goes through: no Failed, the pull request merged by squash,
    // and the card down to its one line.
    github.change((s) => (s.repos["o/app"].prs = [pull()]));
    await card.locator('button:text-is("Merge")').click();
    await card.locator('button:text-is("Confirm")').click();
    await page.locator(".tl-merge-card[data-small]").waitFor({ timeout: 30_000 });
    expect(await card.locator(".tl-card-failed").count()).toBe(0);
    expect((await card.textContent())?.replace(/\s+/g, " ").trim()).toMatch(/^Merged #5 · /);
    expect(github.state().repos["o/app"].prs[0].state).toBe("MERGED");

    for (const c of github.connects()) expect(c).toBe("ghe.test:443");
    expect(errors).toEqual([]);
    await page.close();
  });
});

// An issue card in Chromium against the real headless server: posted by
// the nolm client into a live session of the fake Claude Code, read through
// Debian's gh at the fake GitHub host; its rows, label colours (the card's
// "#" form) and the "Work on" button of the open issue only.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";

import { openBrowser, removeHome, repoRoot, startFakeGithub, startServer, watchPage, type FakeGithub, type Served } from "./harness";
import { fakeClaudeEnv, seedHome, startFakeSession, until, type Seeded } from "./list_seed";

let browser: Browser;
let seed: Seeded;
let github: FakeGithub;
let server: Served;

const issue = (number: number, title: string, state: string, labels: string[]) => ({
  number,
  title,
  state,
  labels,
  author: "ann",
  assignees: [],
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
});

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedHome(0);
  github = await startFakeGithub(join(seed.home, "github-host"), {
    "o/app": {
      labels: { bug: "d73a4a", ui: "0e8a16" },
      issues: [issue(7, "Login fails on Safari", "OPEN", ["bug", "ui"]), issue(3, "Old crash", "CLOSED", [])],
    },
  });
  server = await startServer({ home: seed.home, env: { ...fakeClaudeEnv(), ...github.env(join(seed.home, "gh-config")) } });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  github?.stop();
  if (seed) removeHome(seed.home);
});

describe("an issue card", { timeout: 120_000 }, () => {
  it("shows its rows, label colours and the button of the open issue", async () => {
    const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
    const { errors } = watchPage(page);
    await page.goto(server.address);
    const id = "0190f0b0-0000-7000-8000-00000000c001";
    expect((await startFakeSession(page, server.port, server.token, id, "go", seed.repo)).ok).toBeDefined();
    await page.waitForSelector(`.sb-row[data-session="${id}"]`);
    await page.click(`.sb-row[data-session="${id}"]`);
    await page.waitForSelector('.tl-text:has-text("echo: go")', { timeout: 20_000 });

    const out = execFileSync(join(repoRoot, "build/src/nolm"), ["session", "issue-card", "o/app", "7", "7", "3"], {
      env: { ...process.env, NOLM_HOME: seed.home, NOLM_SESSION_ID: id, NOLM_ENDPOINT: "" },
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
    });
    expect(out).toBe("");

    const card = page.locator(".tl-issue-card");
    await card.waitFor({ timeout: 20_000 });
    expect(await card.locator(".tl-issue-number").allTextContents()).toEqual(["#7", "#3"]);
    expect(await card.locator(".tl-issue-title").allTextContents()).toEqual(["Login fails on Safari", "Old crash"]);
    const dots = await card.locator(".tl-label-dot").evaluateAll((ds) => ds.map((d) => (d as HTMLElement).style.background));
    expect(dots).toEqual(["rgb(215, 58, 74)", "rgb(14, 138, 22)"]);
    const work = card.getByRole("button", { name: "Work on #7" });
    await work.waitFor();
    expect(await card.getByRole("button", { name: "Work on #3" }).count()).toBe(0);
    await work.click();
    await card.locator('.tl-card-state:text-is("Started")').waitFor({ timeout: 20_000 });

    await until(() => github.connects().length > 0, "gh reached the host");
    for (const c of github.connects()) expect(c).toBe("ghe.test:443");
    expect(errors).toEqual([]);
    await page.close();
  });
});

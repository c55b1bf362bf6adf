// A newcomer's first hour in Chromium, from the printed address: a machine
// with the real Claude Code (against the fake model API) and no gh. The
// onboarding is finished without GitHub, a project is attached by its typed
// path, a task runs and its answer is read, with and without a bot; every
// view that needs gh says so in words, with the command that fixes it.
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { newHome, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { claudeBin, claudeEnv, startFakeModel, type FakeModel } from "./cards_seed";
import { git, shotsDir } from "./list_seed";

const ANSWER = "Hello from the fake model.";

// What a user's machine has here: git, Claude Code, and no gh anywhere the
// server looks (its PATH, the login shell's, the folders beside git).
function toolsWithoutGh(dir: string): string {
  mkdirSync(dir, { recursive: true });
  for (const [name, target] of [
    ["git", "/usr/bin/git"],
    ["node", "/usr/bin/node"],
    ["setpriv", "/usr/bin/setpriv"],
    ["claude", join(claudeBin, "claude")],
  ])
    symlinkSync(target, join(dir, name));
  return dir;
}

// A repository whose origin is on a GitHub host, so the views reach for gh.
function repoAt(path: string): string {
  mkdirSync(path, { recursive: true });
  git(path, "init", "-q", "-b", "main");
  writeFileSync(join(path, "README.md"), "app\n");
  git(path, "add", ".");
  git(path, "commit", "-q", "-m", "first");
  git(path, "remote", "add", "origin", "https://ghe.test/acme/app.git");
  return path;
}

interface Machine {
  scratch: string;
  server: Served;
  model: FakeModel;
  repo: string;
}

async function newcomerMachine(firstBot: boolean): Promise<Machine> {
  const scratch = newHome();
  const repo = repoAt(join(scratch, "work", "app"));
  const model = await startFakeModel(scratch, []);
  const env = claudeEnv(scratch, model.port);
  const data = join(scratch, "data");
  mkdirSync(data, { mode: 0o700 });
  const server = await startServer({
    home: data,
    firstBot,
    // GH_HOST names the origin's host as GitHub's; gh itself is missing.
    env: { ...env, PATH: toolsWithoutGh(join(scratch, "bin")), GH_HOST: "ghe.test", GH_TOKEN: "", GITHUB_TOKEN: "", IS_SANDBOX: "1" },
  });
  return { scratch, server, model, repo };
}

async function dropMachine(m: Machine | undefined): Promise<void> {
  if (!m) return;
  await m.server.stop();
  m.model.stop();
  removeHome(m.scratch);
}

const OPEN_SPY = `
  window.__opened = [];
  window.open = (url) => { window.__opened.push(String(url)); return null; };
`;

const shoot = (page: Page, name: string) => page.screenshot({ path: join(shotsDir(), `newcomer-${name}.png`) });
const cardState = (page: Page, key: string) => page.getAttribute(`.ob-card[data-card="${key}"]`, "data-state");

// The onboarding as a newcomer meets it: the welcome, the set-up cards with
// Claude Code ready and GitHub missing, the command for gh, and on.
async function finishOnboarding(page: Page, tag: string): Promise<void> {
  await page.waitForSelector('[data-screen="onboarding"] [data-step="welcome"]');
  await page.waitForSelector('[data-step="setup"]', { timeout: 60_000 });
  await page.waitForFunction(
    () => {
      const states = [...document.querySelectorAll(".ob-card")].map((c) => c.getAttribute("data-state"));
      return states.length > 1 && !states.includes("checking");
    },
    undefined,
    { timeout: 90_000 },
  );
  expect(await cardState(page, "claude_code")).toBe("ready");
  expect(await cardState(page, "github")).toBe("install");
  await shoot(page, `${tag}-setup`);
  // The page in a browser cannot open a terminal: it shows the command.
  await page.click('.ob-card[data-card="github"]');
  await page.waitForSelector(".ob-run");
  expect(await page.textContent(".ob-run-line")).toBe("Run sudo apt install gh in a terminal, then check again.");
  await page.click('.ob-run button:text("Check again")');
  await page.waitForSelector('.ob-run button:text("Check again"):not([disabled])');
  expect(await cardState(page, "github")).toBe("install");
  await shoot(page, `${tag}-setup-gh-command`);
  // one ready agent is enough
  await page.click('.ob-go-on button:text("Continue")');
  await page.waitForSelector('[data-step="bot"]');
  await shoot(page, `${tag}-bot`);
  await page.click('.ob-bot button:text("Continue")');
  await page.waitForSelector('[data-screen="onboarding"]', { state: "detached" });
  await page.waitForSelector('[data-screen="sign-in"] button:text("Skip for now")');
  await page.click('[data-screen="sign-in"] button:text("Skip for now")');
  await page.waitForSelector('[data-screen="sign-in"]', { state: "detached" });
}

// "New Task", then "Attach project…" with the typed path, then a task whose
// answer is read.
async function attachAndRun(page: Page, m: Machine, tag: string, prompt: string): Promise<void> {
  await page.click('.sb-new:text("New Task")');
  await page.waitForSelector(".composer .cmp-project button");
  await shoot(page, `${tag}-new-task`);
  await page.click(".composer .cmp-project button");
  await page.click('.cmp-menu-popover .cmp-item:has-text("Attach project…")');
  const dialog = page.locator('[role="dialog"][aria-label="Attach project"]');
  await dialog.waitFor();
  await shoot(page, `${tag}-attach`);
  await dialog.locator("button", { hasText: "Enter path" }).click();
  await dialog.locator('input[placeholder="~/code/project"]').fill(m.repo);
  await dialog.locator("button", { hasText: "Attach" }).click();
  await dialog.waitFor({ state: "detached" });
  expect(await page.textContent(".composer .cmp-project button")).toBe("app");
  await page.fill(".composer .cmp-field", prompt);
  await page.press(".composer .cmp-field", "Enter");
  await page.waitForSelector(".session-page[data-selected]");
  await page.locator(".tl-text, .tl-final", { hasText: ANSWER }).first().waitFor({ timeout: 90_000 });
  expect(await page.locator(".session-error").count()).toBe(0);
  await shoot(page, `${tag}-answer`);
}

describe("a newcomer with Claude Code and no gh", { timeout: 300_000 }, () => {
  let browser: Browser;
  const machines: Machine[] = [];

  beforeAll(async () => {
    browser = await openBrowser(undefined, { fresh: true });
  });
  afterAll(async () => {
    await browser?.close();
    for (const m of machines) await dropMachine(m);
  });

  it("finishes the onboarding without GitHub, attaches a typed path from the welcome bot's chat and reads a task's answer", async () => {
    const m = await newcomerMachine(true);
    machines.push(m);
    const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
    const watched = watchPage(page);
    await page.addInitScript(OPEN_SPY);
    await page.goto(m.server.address);
    await finishOnboarding(page, "bot");
    // the welcome bot's chat opens: no project picker there
    await page.waitForSelector(".sb-bot, .bot-greeting, .botchat", { timeout: 30_000 });
    await shoot(page, "bot-home");
    await attachAndRun(page, m, "bot", "hello there");
    // after a reload the bot opens again; "New Task" still has the picker
    await page.reload();
    await page.waitForSelector(".frame[data-connection=open]");
    await page.click('.sb-new:text("New Task")');
    await page.click(".composer .cmp-project button");
    const labels = await page.locator(".cmp-menu-popover .cmp-item-label").allTextContents();
    expect(labels).toEqual(["app", "Attach project…"]);
    await page.keyboard.press("Escape");
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("does the same on a machine with no bot", async () => {
    const m = await newcomerMachine(false);
    machines.push(m);
    const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
    const watched = watchPage(page);
    await page.addInitScript(OPEN_SPY);
    await page.goto(m.server.address);
    await finishOnboarding(page, "plain");
    await attachAndRun(page, m, "plain", "hello again");
    expect(watched.errors).toEqual([]);
    await page.close();
  });
});

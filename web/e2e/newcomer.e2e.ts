// A newcomer's first hour in Chromium, from the printed address: a machine
// with the real Claude Code (against the fake model API) and no gh. The
// onboarding is finished without GitHub, a project is attached by its typed
// path, a task runs and its answer is read, with and without a bot; every
// view that needs gh says so in words, with the command that fixes it.
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { canMakeNamespaces, newHome, newNamespace, openBrowser, removeHome, startServer, watchPage, type NetNamespace, type Served } from "./harness";
import { claudeBin, claudeEnv, startFakeModel, type FakeModel } from "./cards_seed";
import { git, shotsDir } from "./list_seed";

const ANSWER = "Hello from the fake model.";

// What a user's machine has here: git, Claude Code, and no gh anywhere the
// server looks (its PATH, the login shell's, the folders beside git).
// With `gh`, Debian's gh is there too, never signed in.
function userTools(dir: string, gh: boolean): string {
  mkdirSync(dir, { recursive: true });
  const tools = [
    ["git", "/usr/bin/git"],
    ["node", "/usr/bin/node"],
    // the harness's own launchers, found on the server's PATH
    ["setpriv", "/usr/bin/setpriv"],
    ["nsenter", "/usr/bin/nsenter"],
    ["claude", join(claudeBin, "claude")],
  ];
  if (gh) tools.push(["gh", "/usr/bin/gh"]);
  for (const [name, target] of tools) symlinkSync(target, join(dir, name));
  return dir;
}

// A repository whose origin is on a GitHub host, so the views reach for gh.
function repoAt(path: string, origin = "https://ghe.test/acme/app.git"): string {
  mkdirSync(path, { recursive: true });
  git(path, "init", "-q", "-b", "main");
  writeFileSync(join(path, "README.md"), "app\n");
  git(path, "add", ".");
  git(path, "commit", "-q", "-m", "first");
  git(path, "remote", "add", "origin", origin);
  return path;
}

interface Machine {
  scratch: string;
  server: Served;
  model: FakeModel | null;
  repo: string;
}

// gh missing: the origin is on "ghe.test", named GitHub's host by GH_HOST.
// gh signed out: Debian's gh with a configuration folder of its own and no
// account, the origin on github.com, the server in a network namespace
// with only loopback (gh never reaches a host, whatever it tries), and no
// model to ask.
async function newcomerMachine(firstBot: boolean, signedOut?: NetNamespace): Promise<Machine> {
  const scratch = newHome();
  const repo = repoAt(join(scratch, "work", "app"), signedOut ? "https://github.com/acme/app.git" : undefined);
  const model = signedOut ? null : await startFakeModel(scratch, []);
  const env = claudeEnv(scratch, model?.port ?? 9);
  const data = join(scratch, "data");
  mkdirSync(data, { mode: 0o700 });
  mkdirSync(join(scratch, "gh-config"));
  const server = await startServer({
    home: data,
    firstBot,
    namespace: signedOut,
    env: {
      ...env,
      PATH: userTools(join(scratch, "bin"), !!signedOut),
      ...(signedOut ? {} : { GH_HOST: "ghe.test" }),
      GH_CONFIG_DIR: join(scratch, "gh-config"),
      GH_TOKEN: "",
      GH_ENTERPRISE_TOKEN: "",
      GITHUB_TOKEN: "",
      IS_SANDBOX: "1",
    },
  });
  return { scratch, server, model, repo };
}

async function dropMachine(m: Machine | undefined): Promise<void> {
  if (!m) return;
  await m.server.stop();
  m.model?.stop();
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
  // This build knows no account site: a choice says so, and the way on is to skip.
  await page.click('[data-screen="sign-in"] .ob-tile[data-method="github"]');
  await page.waitForSelector('[data-screen="sign-in"] .ob-caption:text("This server has no account site")');
  expect(await page.textContent('[data-screen="sign-in"] .ob-error')).toMatch(/^no account site is configured/);
  expect(await page.locator('[data-screen="sign-in"] .ob-tile[data-method]:not([disabled])').count()).toBe(0);
  await shoot(page, `${tag}-sign-in-no-site`);
  await page.click('[data-screen="sign-in"] .ob-tile:text("Skip for now")');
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
  // no gh on this machine: the dialog names the command that installs it
  await dialog.locator(".cmp-gh-setup").waitFor({ timeout: 30_000 });
  expect(await dialog.locator(".cmp-gh-setup .pr-missing code").first().textContent()).toBe("sudo apt install gh");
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

// Signed out: the card shows the command, the views say so.
async function signedOut(browser: Browser, m: Machine): Promise<void> {
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  const watched = watchPage(page);
  await page.addInitScript(OPEN_SPY);
  await page.goto(m.server.address);
  await page.waitForSelector('[data-step="setup"]', { timeout: 60_000 });
  await page.waitForSelector('.ob-card[data-card="github"][data-state="signin"]', { timeout: 90_000 });
  await page.click('.ob-card[data-card="github"]');
  await page.waitForSelector(".ob-run");
  expect(await page.textContent(".ob-run-line")).toBe("Run gh auth login in a terminal, then check again.");
  expect(await page.getAttribute('.ob-card[data-card="github"]', "data-state")).toBe("signing");
  await shoot(page, "signed-out-setup");
  await page.click('.ob-go-on button:text("Continue")');
  await page.click('.ob-bot button:text("Continue")');
  await page.click('[data-screen="sign-in"] button:text("Skip for now")');
  await page.waitForSelector('[data-screen="sign-in"]', { state: "detached" });
  await page.click('.sb-new:text("New Task")');
  await page.click(".composer .cmp-project button");
  await page.click('.cmp-menu-popover .cmp-item:has-text("Attach project…")');
  const dialog = page.locator('[role="dialog"][aria-label="Attach project"]');
  await dialog.locator(".cmp-gh-setup").waitFor({ timeout: 30_000 });
  await shoot(page, "signed-out-attach");
  expect(await dialog.locator(".cmp-gh-setup .pr-missing code").first().textContent()).toBe("gh auth login");
  await dialog.locator("button", { hasText: "Enter path" }).click();
  await dialog.locator('input[placeholder="~/code/project"]').fill(m.repo);
  await dialog.locator("button", { hasText: "Attach" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.click('.sb-new:text("Pull requests")');
  const view = page.locator('[data-view="pulls"]');
  await view.locator(".pr-missing").waitFor({ timeout: 30_000 });
  const words = await view.textContent();
  expect(words).toContain("Pull requests come from the GitHub CLI.");
  expect(await view.locator(".pr-missing code").first().textContent()).toBe("gh auth login");
  expect(words).not.toContain('"kind"');
  expect(words).not.toMatch(/No open pull requests/);
  await shoot(page, "signed-out-pulls-view");
  expect(watched.errors).toEqual([]);
  await page.close();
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

  it("does the same on a machine with no bot, and every view that needs gh says so with the command that fixes it", async () => {
    const m = await newcomerMachine(false);
    machines.push(m);
    const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
    const watched = watchPage(page);
    await page.addInitScript(OPEN_SPY);
    await page.goto(m.server.address);
    await finishOnboarding(page, "plain");
    await attachAndRun(page, m, "plain", "hello again");

    // Nothing of gh's own error record, and no claim about pull requests.
    const claimsNothing = async (text: string | null) => {
      expect(text).not.toContain('"kind"');
      expect(text).not.toMatch(/No open pull requests|No pull request for/);
    };
    // the task's panel: a task with no pull request offers no tab for one
    await page.click('[aria-label="Toggle panel"]');
    await page.waitForSelector(".side-panel .panel-tabs [role=tab]");
    expect(await page.$('[data-panel-tab="pr"]')).toBeNull();
    await claimsNothing(await page.textContent(".side-panel"));
    await shoot(page, "gh-panel");
    // the pull requests view
    await page.click('.sb-new:text("Pull requests")');
    const view = page.locator('[data-view="pulls"]');
    await view.locator(".pr-missing").waitFor({ timeout: 30_000 });
    expect(await view.textContent()).toContain("Pull requests come from the GitHub CLI.");
    expect(await view.textContent()).not.toContain("This branch's");
    expect(await view.locator(".pr-missing code").first().textContent()).toBe("sudo apt install gh");
    await claimsNothing(await view.textContent());
    await shoot(page, "gh-pulls-view");
    // the issues view of a GitHub project
    await page.click('.sb-new:text("Issues")');
    const issues = page.locator('[data-view="issues"]');
    await issues.waitFor();
    await issues.locator('button:text-is("GitHub")').click();
    await page.waitForFunction(() => /gh auth login/.test(document.querySelector('[data-view="issues"]')?.textContent ?? ""), undefined, { timeout: 30_000 });
    await claimsNothing(await issues.textContent());
    expect(await issues.textContent()).not.toMatch(/No open issues/);
    await shoot(page, "gh-issues-view");
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it.skipIf(!canMakeNamespaces())("with gh installed and signed out: the GitHub card shows gh auth login, and the pull requests view says so", async () => {
    const ns = await newNamespace();
    const own = await openBrowser(ns.chromium, { fresh: true });
    try {
      const m = await newcomerMachine(false, ns);
      machines.push(m);
      await signedOut(own, m);
    } finally {
      await own.close();
      ns.close();
    }
  });
});

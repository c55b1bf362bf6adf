// A new profile in Chromium against the real headless server: the
// onboarding's welcome and set-up cards on a test clock, and the account
// sign-in screen with its wait, its skip and its return from the settings.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { openBrowser, removeHome, repoRoot, startFakeGithub, startFakeSite, noAgentsEnv, startServer, watchPage, type FakeSite, type Served } from "./harness";
import { shotsDir } from "./list_seed";

let browser: Browser;
let server: Served;
let site: FakeSite;
let tools: string;

// The page's openings of outside addresses, recorded instead of followed.
const OPEN_SPY = `
  window.__opened = [];
  window.open = (url) => { window.__opened.push(String(url)); return null; };
`;

beforeAll(async () => {
  browser = await openBrowser(undefined, { fresh: true });
  site = await startFakeSite();
  // An npm that fails, so an agent's install fails here without the registry.
  tools = mkdtempSync(join(tmpdir(), "nolm-web-tools-"));
  writeFileSync(join(tools, "npm"), "#!/bin/sh\necho 'npm error could not reach the registry' >&2\nexit 1\n");
  chmodSync(join(tools, "npm"), 0o755);
  // The fake Claude Code and the system's tools: no agent the machine has.
  const none = noAgentsEnv(tools, [tools, join(repoRoot, "tests/peers/fake_claude")]);
  server = await startServer({
    env: { ...none, NOLM_SITE_URL: site.url, NOLM_ACCOUNT_URL: `${site.url}/` },
  });
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (server) removeHome(server.home);
  if (tools) removeHome(tools);
  await site?.close();
});

async function fresh(prefs: Record<string, string> = {}, clock = false): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1200, height: 860 } });
  if (clock) await page.clock.install();
  const init = Object.entries(prefs)
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`)
    .join("\n");
  await page.addInitScript(`${OPEN_SPY}\nif (!sessionStorage.getItem("seeded")) { ${init} sessionStorage.setItem("seeded", "1"); }`);
  await page.goto(server.address);
  return page;
}

const cardState = (page: Page, key: string) => page.textContent(`.ob-card[data-card="${key}"] .ob-card-state`);

describe("the onboarding", () => {
  it("welcomes, then shows the set-up cards; a failing install reads Install by hand; with no agent ready it stays", async () => {
    const page = await fresh({}, true);
    const watched = watchPage(page);
    await page.waitForSelector('[data-screen="onboarding"] [data-step="welcome"]');
    // From here time moves only as the test moves it. The words come from
    // 5.2 s on and the step moves on at 9.2 s: the checks hold while the
    // welcome was up less than 3.6 s before the pause.
    // Page time runs on until the pause arrives, so a time just ahead can be
    // past by then on a loaded machine: aim further ahead (under 1.1 s).
    for (let ahead = 1; ; ahead *= 4) {
      try {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
        break;
      } catch (e) {
        if (ahead > 256 || !String(e).includes("to the past")) throw e;
      }
    }
    expect(await page.$$eval(".ob-word[data-shown]", (w) => w.length)).toBe(0);
    await page.clock.runFor(5_600);
    expect(await page.$$eval(".ob-word[data-shown]", (w) => w.map((x) => x.textContent?.trim()))).toEqual(["Welcome", "to", "Nolm"]);
    await page.screenshot({ path: join(shotsDir(), "onboarding-welcome.png") });
    await page.clock.runFor(3_700);
    await page.waitForSelector('[data-step="setup"]');
    expect(await page.textContent(".ob-heading")).toBe("Set up an agent, one is enough, and GitHub too.");
    // reveal every card: the clock moves only while a state is known
    const end = Date.now() + 60_000;
    for (;;) {
      const states = await page.$$eval(".ob-card .ob-card-state", (s) => s.map((x) => x.textContent));
      if (states.length > 1 && !states.includes("Checking…")) break;
      if (Date.now() > end) throw new Error(`cards still checking: ${states.join(", ")}`);
      await page.clock.runFor(300);
    }
    expect(await cardState(page, "claude_code")).toBe("Sign in");
    expect(await cardState(page, "codex")).toBe("Install");
    expect(await cardState(page, "github")).not.toBe("Checking…");
    await page.click('.ob-card[data-card="codex"]');
    await page.waitForSelector('.ob-card[data-card="codex"][data-state="failed"]', { timeout: 60_000 });
    expect(await cardState(page, "codex")).toBe("Install by hand");
    await page.screenshot({ path: join(shotsDir(), "onboarding-setup.png") });
    expect(await page.getAttribute('.ob-card[data-card="codex"]', "title")).toContain("could not reach the registry");
    // the page in a browser opens no terminal: a sign-in shows its command
    await page.click('.ob-card[data-card="claude_code"]');
    await page.waitForSelector(".ob-run");
    expect(await page.textContent(".ob-run-line")).toBe("Run claude auth login in a terminal, then check again.");
    expect(await cardState(page, "claude_code")).toBe("Finish signing in");
    // Copy says it copied what is on the clipboard now
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: `http://127.0.0.1:${server.port}` });
    await page.click(".ob-run-button:text-is('Copy')");
    await page.waitForSelector(".ob-run-button:text-is('Copied')");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("claude auth login");
    // and with no agent ready there is no way on yet
    expect(await page.$(".ob-go-on")).toBeNull();
    // no agent is ready: the step never moves on
    await page.clock.runFor(5_000);
    expect(await page.$('[data-step="setup"]')).not.toBeNull();
    expect(watched.errors).toEqual([]);
    await page.close();
  });
});

describe("an agent's sign-in finished outside the page", () => {
  it("reads Ready once the window has the focus again", async () => {
    const dir = mkdtempSync(join(tmpdir(), "nolm-web-signin-"));
    // Claude Code signed out until its sign-in has run, by hand here.
    const bin = join(dir, "bin");
    const mark = join(dir, "signed-in");
    const fake = join(repoRoot, "tests/peers/fake_claude/claude");
    const { mkdirSync } = await import("node:fs");
    mkdirSync(bin);
    writeFileSync(
      join(bin, "claude"),
      `#!/bin/sh\nif [ "$1" = auth ] && [ "$2" = status ]; then\n  if [ -e '${mark}' ]; then echo '{"loggedIn": true}'; else echo '{"loggedIn": false}'; fi\n  exit 0\nfi\nexec ${fake} "$@"\n`,
    );
    chmodSync(join(bin, "claude"), 0o755);
    let own: Served | null = null;
    try {
      own = await startServer({ env: { ...noAgentsEnv(dir, [bin]), NOLM_SITE_URL: site.url } });
      const page = await browser.newPage({ viewport: { width: 1200, height: 860 } });
      await page.clock.install();
      await page.goto(own.address);
      await page.waitForSelector('[data-step="welcome"]');
      await page.clock.runFor(9_300);
      await page.waitForSelector('[data-step="setup"]');
      const end = Date.now() + 60_000;
      while ((await cardState(page, "claude_code")) !== "Sign in") {
        if (Date.now() > end) throw new Error(`Claude Code's card reads ${await cardState(page, "claude_code")}`);
        await page.clock.runFor(300);
      }
      await page.click('.ob-card[data-card="claude_code"]');
      await page.waitForSelector(".ob-run");
      expect(await cardState(page, "claude_code")).toBe("Finish signing in");
      // the user runs the command, and comes back to the page
      writeFileSync(mark, "");
      await page.evaluate(() => {
        window.dispatchEvent(new Event("blur"));
        window.dispatchEvent(new Event("focus"));
      });
      await page.waitForSelector('.ob-card[data-card="claude_code"][data-state="ready"]', { timeout: 30_000 });
      expect(await page.$(".ob-run")).toBeNull();
      await page.close();
    } finally {
      await own?.stop();
      if (own) removeHome(own.home);
      removeHome(dir);
    }
  });
});

describe("the onboarding without its server", () => {
  it("says a refused token over the welcome", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 860 } });
    await page.goto(server.address.replace(/token=[^&]+/, "token=wrong"));
    await page.waitForSelector('[data-screen="onboarding"] .link-note');
    expect(await page.textContent('[data-screen="onboarding"] .link-note')).toBe("nolm-serve refused: wrong token");
    await page.close();
  });

  it("keeps the GitHub card as it read once the server stops, and says why", async () => {
    const dir = mkdtempSync(join(tmpdir(), "nolm-web-gone-"));
    let own: Served | null = null;
    try {
      // Debian's gh, signed out, and no agent: both cards read Sign in or Install.
      own = await startServer({
        env: { ...noAgentsEnv(dir, [join(repoRoot, "tests/peers/fake_claude")], ["gh"]), GH_CONFIG_DIR: join(dir, "gh-config"), NOLM_SITE_URL: site.url },
      });
      const page = await browser.newPage({ viewport: { width: 1200, height: 860 } });
      await page.clock.install();
      await page.goto(own.address);
      await page.waitForSelector('[data-step="welcome"]');
      await page.clock.runFor(9_300);
      await page.waitForSelector('[data-step="setup"]');
      const end = Date.now() + 60_000;
      while ((await cardState(page, "github")) !== "Sign in") {
        if (Date.now() > end) throw new Error(`GitHub's card reads ${await cardState(page, "github")}`);
        await page.clock.runFor(300);
      }
      await own.stop();
      // the window's focus reads GitHub again, and the server does not answer
      await page.evaluate(() => {
        window.dispatchEvent(new Event("blur"));
        window.dispatchEvent(new Event("focus"));
      });
      await page.waitForSelector('[data-screen="onboarding"] .link-note:text-matches("^could not reach nolm-serve at ")');
      await page.clock.runFor(100);
      expect(await cardState(page, "github")).toBe("Sign in");
      await page.close();
    } finally {
      await own?.stop();
      if (own) removeHome(own.home);
      removeHome(dir);
    }
  });
});

describe("the sign-in screen", () => {
  it("opens the answered address for GitHub, waits for the browser, and Skip for now cancels; it returns only from the settings page", async () => {
    const page = await fresh({ "nolm.onboarded": "1" });
    const sent: string[] = [];
    page.on("websocket", (ws) =>
      ws.on("framesent", (f) => {
        try {
          const cmd = JSON.parse(String(f.payload)).cmd;
          if (typeof cmd === "string") sent.push(cmd);
        } catch {
          // not a call
        }
      }),
    );
    await page.reload();
    await page.waitForSelector('[data-screen="sign-in"] .ob-tile[data-method="github"]');
    expect(await page.textContent(".ob-caption")).toBe("Welcome to Nolm");
    expect(await page.textContent(".ob-heading")).toBe("Pick an account to sign in with.");
    await page.screenshot({ path: join(shotsDir(), "sign-in-choosing.png") });
    // keys aimed outside the screen go nowhere: the settings shortcut does nothing
    await page.keyboard.press("Control+Comma");
    // The page would show within a second, once its chunk has loaded.
    await expect(page.waitForSelector(".settings-page", { timeout: 2500 })).rejects.toThrow();
    await page.click('.ob-tile[data-method="github"]');
    await page.waitForFunction(() => (window as unknown as { __opened: string[] }).__opened.length > 0);
    const opened = await page.evaluate(() => (window as unknown as { __opened: string[] }).__opened[0]);
    expect(opened.startsWith(site.url)).toBe(true);
    await page.waitForSelector("text=Finish signing in in your browser.");
    expect(await page.textContent(".ob-caption")).toBe("Signing in with GitHub");
    await page.screenshot({ path: join(shotsDir(), "sign-in-waiting.png") });
    await page.click("button:text('Skip for now')");
    await page.waitForSelector('[data-screen="sign-in"]', { state: "detached" });
    expect(await page.evaluate(() => localStorage.getItem("nolm.signInSkipped"))).toBe("1");
    expect(sent).toContain("account_sign_in_cancel");
    await page.reload();
    await page.waitForSelector("[data-connection='open']");
    expect(await page.$('[data-screen="sign-in"]')).toBeNull();
    await page.keyboard.press("Control+Comma");
    await page.click(".st-chip-signin");
    await page.waitForSelector('[data-screen="sign-in"] .ob-tile[data-method="github"]');
    await page.close();
  });
});

describe("signing in through the fake account site", () => {
  it("hides the screen once the browser comes back signed in, and keeps the method it used", async () => {
    const dir = mkdtempSync(join(tmpdir(), "nolm-web-account-"));
    const user = { id: "u1", name: "Ada Lovelace", email: "ada@example.com", username: "ada", githubLogin: "ada", image: null, providers: ["github"] };
    writeFileSync(
      join(dir, "plan.json"),
      JSON.stringify({
        "POST /api/app/token": [
          {
            status: 200,
            body: {
              account: { token: "account-1", user },
              token: "link-secret",
              server: { id: "srv1", name: "box" },
              org: { id: "o1", name: "Org", slug: "org" },
            },
          },
        ],
        "GET /api/app/me": [{ status: 200, body: { user } }],
      }),
    );
    const peer = spawn("python3", [join(repoRoot, "tests/peers/fake_account_site.py"), dir], { stdio: "ignore" });
    let own: Served | null = null;
    try {
      const deadline = Date.now() + 30_000;
      while (!existsSync(join(dir, "port"))) {
        if (peer.exitCode !== null || Date.now() > deadline) throw new Error("the fake account site did not start");
        await new Promise((r) => setTimeout(r, 20));
      }
      const accountUrl = `https://127.0.0.1:${readFileSync(join(dir, "port"), "utf8").trim()}/`;
      // No agent: the machine's own would be asked for their state.
      own = await startServer({ env: { ...noAgentsEnv(dir), NOLM_SITE_URL: site.url, NOLM_ACCOUNT_URL: accountUrl, SSL_CERT_FILE: join(dir, "cert.pem") } });
      const page = await browser.newPage({ viewport: { width: 1200, height: 860 } });
      await page.addInitScript(`${OPEN_SPY}\nif (!localStorage.getItem("nolm.onboarded")) localStorage.setItem("nolm.onboarded", "1");`);
      await page.goto(own.address);
      await page.click('[data-screen="sign-in"] .ob-tile[data-method="github"]');
      await page.waitForSelector("text=Finish signing in in your browser.");
      const opened = await page.evaluate(() => (window as unknown as { __opened: string[] }).__opened[0]);
      const state = /[?&]state=([0-9a-f]+)/.exec(opened)?.[1];
      expect(state).toBeTruthy();
      // the browser comes back to the server's own callback
      const back = await fetch(`http://127.0.0.1:${own.port}/auth/callback?code=fake-code&state=${state}`);
      expect(back.status).toBe(200);
      await page.waitForSelector('[data-screen="sign-in"]', { state: "detached" });
      expect(await page.evaluate(() => [localStorage.getItem("nolm.lastSignInMethod"), localStorage.getItem("nolm.signedIn")])).toEqual(["github", "1"]);
      await page.keyboard.press("Control+Comma");
      await page.waitForSelector(".st-chip-name:text('Ada Lovelace')");
      expect(await page.textContent(".st-initials")).toBe("AL");
      await page.close();
    } finally {
      await own?.stop();
      if (own) removeHome(own.home);
      peer.kill("SIGKILL");
      removeHome(dir);
    }
  });
});

describe("the onboarding with an agent and GitHub ready", () => {
  it("moves on to the bot by itself, and Enter finishes it", async () => {
    const dir = mkdtempSync(join(tmpdir(), "nolm-web-ready-"));
    // Claude Code signed in: its status says so, everything else is the fake.
    const bin = join(dir, "bin");
    const fake = join(repoRoot, "tests/peers/fake_claude/claude");
    const { mkdirSync } = await import("node:fs");
    mkdirSync(bin);
    writeFileSync(
      join(bin, "claude"),
      `#!/bin/sh\nif [ "$1" = auth ] && [ "$2" = status ]; then echo '{"loggedIn": true, "email": "ada@example.com"}'; exit 0; fi\nexec ${fake} "$@"\n`,
    );
    chmodSync(join(bin, "claude"), 0o755);
    const github = await startFakeGithub(join(dir, "gh"), {});
    let own: Served | null = null;
    try {
      // Only Debian's gh beside the fake: the machine's own agents stay out.
      const none = noAgentsEnv(dir, [bin], ["gh"]);
      own = await startServer({ env: { ...github.env(join(dir, "gh-config")), ...none, NOLM_SITE_URL: site.url } });
      const page = await browser.newPage({ viewport: { width: 1200, height: 860 } });
      await page.clock.install();
      await page.goto(own.address);
      await page.waitForSelector('[data-step="welcome"]');
      await page.clock.runFor(9_300);
      await page.waitForSelector('[data-step="setup"]');
      const end = Date.now() + 90_000;
      while (!(await page.$('[data-step="bot"]'))) {
        if (Date.now() > end) {
          const states = await page.$$eval(".ob-card", (c) => c.map((x) => `${x.getAttribute("data-card")}=${x.getAttribute("data-state")}`));
          throw new Error(`the set-up step stayed: ${states.join(", ")}`);
        }
        await page.clock.runFor(300);
      }
      expect(await page.textContent(".ob-bot .ob-heading")).toBe("Meet Nolm Bot.");
      expect(await page.$$eval(".ob-bot .ob-tile", (t) => t.map((x) => x.textContent))).toEqual([
        "The bot routes your messages to tasks and keeps you informed.",
        "Merge finished work right from the chat.",
        "Waiting on you catches what you missed.",
        "Jump into any task, any time.",
      ]);
      await page.screenshot({ path: join(shotsDir(), "onboarding-bot.png") });
      await page.keyboard.press("Enter");
      await page.waitForSelector('[data-screen="onboarding"]', { state: "detached" });
      expect(await page.evaluate(() => localStorage.getItem("nolm.onboarded"))).toBe("1");
      // the sign-in screen follows
      await page.waitForSelector('[data-screen="sign-in"]');
      await page.close();
    } finally {
      await own?.stop();
      if (own) removeHome(own.home);
      github.stop();
      removeHome(dir);
    }
  });
});

// The composer's agent notices in Chromium against the real server: an agent
// missing from PATH, a recorded turn that failed its sign-in, and a Codex
// update offered by a loopback registry and run through a scripted `codex`
// that reaches no network.
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { newHome, noAgentsEnv, openBrowser, removeHome, startFakeSite, startServer, type FakeSite, type Served } from "./harness";
import { seedSessions } from "./cards_seed";
import { shootInBothModes } from "./list_seed";

let browser: Browser;
const scratch: string[] = [];

beforeAll(async () => {
  browser = await openBrowser();
});
afterAll(async () => {
  await browser?.close();
  scratch.forEach(removeHome);
});

async function open(server: Served, prefs: Record<string, string> = {}): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 860 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: `http://127.0.0.1:${server.port}` });
  const page = await context.newPage();
  page.once("close", () => void context.close().catch(() => {}));
  const init = Object.entries(prefs)
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`)
    .join("\n");
  if (init) await page.addInitScript(init);
  await page.goto(server.address);
  await page.waitForSelector("[data-connection='open']");
  return page;
}

const clipboard = (page: Page) => page.evaluate(() => navigator.clipboard.readText());

describe("agent notices", () => {
  it("tells a new task that its agent is missing, with its install command, and a failed sign-in once per turn", async () => {
    const home = newHome();
    scratch.push(home);
    const cwd = join(home, "work", "app");
    mkdirSync(cwd, { recursive: true });
    const id = "0190f0a1-aaaa-7000-8000-0000000000a1";
    seedSessions(home, cwd, [
      {
        id,
        title: "Signed out turn",
        payloads: [
          { type: "user_message", text: "hello" },
          { type: "turn_completed", status: "error", authFailed: true },
        ],
      },
    ]);
    // No agent is on this PATH, nor on the login shell's.
    const server = await startServer({ home, env: noAgentsEnv(join(home, "user")) });
    try {
      const page = await open(server);
      const missing = page.locator('[data-notice="missing"]');
      await missing.getByText("Claude Code isn't installed, so this session can't start.").waitFor();
      await missing.getByRole("button", { name: "Copy command" }).click();
      await missing.getByRole("button", { name: "Copied" }).waitFor();
      expect(await clipboard(page)).toMatch(/claude/);
      await missing.getByRole("button", { name: "Install guide" }).waitFor();
      await shootInBothModes(page, "notice-missing");

      await page.click(`.sb-row[data-session="${id}"]`);
      const login = page.locator(`.composer[data-session="${id}"] [data-notice="login"]`);
      await login.getByText("Claude Code isn’t logged in").waitFor();
      const logIn = login.getByRole("button", { name: "Log in" });
      expect(await logIn.getAttribute("title")).toMatch(/^Runs .+ in a terminal$/);
      // In a browser the terminal is the desktop app's: its refusal shows.
      await logIn.click();
      await login
        .locator(".cmp-notice-error")
        .getByText(/unknown command/)
        .waitFor();
      const logged: string[] = [];
      page.on("console", (m) => logged.push(m.text()));
      await login.getByRole("button", { name: "Copy command" }).click();
      await login
        .getByRole("button", { name: "Copied" })
        .waitFor()
        .catch(async (err) => {
          throw new Error(`${err}\nconsole: ${logged.join("\n")}\n${await page.locator(`.composer[data-session="${id}"]`).innerHTML()}`);
        });
      // Handled: it goes, and stays gone for that turn.
      await login.waitFor({ state: "detached" });
      await page.reload();
      await page.waitForSelector("[data-connection='open']");
      await page.click(`.sb-row[data-session="${id}"]`);
      await page.locator(`.composer[data-session="${id}"]`).waitFor();
      // A new page has not handled it.
      await page.locator(`.composer[data-session="${id}"] [data-notice="login"]`).waitFor();
      await page.close();
    } finally {
      await server.stop();
    }
  });

  it("offers a Codex update from the loopback registry and says when the version did not change", async () => {
    const dir = mkdtempSync(join(tmpdir(), "nolm-notices-e2e-"));
    scratch.push(dir);
    const bin = join(dir, "bin");
    mkdirSync(bin);
    writeFileSync(join(dir, "version"), "0.1.0\n");
    // A scripted codex: its version from the file; "update" is logged and
    // changes nothing.
    writeFileSync(
      join(bin, "codex"),
      `#!/bin/sh\necho "$@" >> '${join(dir, "runs")}'\n[ "$1" = --help ] && echo "Commands: exec, app-server"\n[ "$1" = --version ] && echo "codex-cli $(cat '${join(dir, "version")}')"\nexit 0\n`,
    );
    chmodSync(join(bin, "codex"), 0o755);
    const registry: FakeSite = await startFakeSite((path, res) => {
      if (path === "/npm/@openai/codex/latest") return res.end(JSON.stringify({ version: "0.200.0" }));
      res.statusCode = 404;
      res.end("{}");
    });
    // A project, so that the new task's composer shows.
    const home = newHome();
    scratch.push(home);
    const cwd = join(home, "work", "app");
    mkdirSync(cwd, { recursive: true });
    seedSessions(home, cwd, []);
    mkdirSync(join(dir, "home"), { recursive: true });
    const server = await startServer({
      home,
      env: { PATH: `${bin}:${process.env.PATH ?? ""}`, HOME: join(dir, "home"), NOLM_AGENT_SOURCES: registry.url },
    });
    try {
      const page = await open(server, {
        "ulo.autoUpdateAgents": "false",
        "ulo.composerPrefs": JSON.stringify({ harness: "codex" }),
      });
      const notice = page.locator('[data-notice="update"]');
      // The first check runs 30 s after start; the wait allows twice that.
      await notice
        .getByText("Codex update available")
        .waitFor({ timeout: 60_000 })
        .catch((err) => {
          throw new Error(`${err}\nruns: ${readFileSync(join(dir, "runs"), "utf8")}\nasked: ${registry.requests.join(" ")}`);
        });
      await shootInBothModes(page, "notice-update");
      await notice.getByRole("button", { name: "Update" }).click();
      await notice.getByText("Codex update failed: the version did not change").waitFor({ timeout: 60_000 });
      await notice.getByRole("button", { name: "Run in Terminal" }).waitFor();
      const runs = readFileSync(join(dir, "runs"), "utf8").split("\n");
      expect(runs).toContain("update");
      expect(registry.requests).toContain("/npm/@openai/codex/latest");
      expect(registry.requests.every((r) => r.startsWith("/"))).toBe(true);
      await page.close();
    } finally {
      await server.stop();
      await registry.close();
    }
  });
});

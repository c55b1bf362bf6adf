// The Agents tab in Chromium against the real server, with the pinned agents
// on PATH and a HOME without sign-ins: a pi key saved into pi's own file,
// the key never kept by the page, hiding agents from the
// picker down to the last one, and the GitHub section with its account's host.
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { openBrowser, removeHome, startFakeGithub, startServer, watchPage, type Served } from "./harness";
import { claudeBin } from "./cards_seed";
import { shootInBothModes } from "./list_seed";

const KEY = "sk-or-very-secret-4242";

let browser: Browser;
let server: Served;
let scratch: string;

beforeAll(async () => {
  browser = await openBrowser();
  scratch = mkdtempSync(join(tmpdir(), "nolm-agents-e2e-"));
  for (const d of ["home", "tmp", "gh"]) mkdirSync(join(scratch, d), { recursive: true });
  server = await startServer({
    env: {
      PATH: `${claudeBin}:${process.env.PATH ?? ""}`,
      HOME: join(scratch, "home"),
      TMPDIR: join(scratch, "tmp"),
      GH_CONFIG_DIR: join(scratch, "gh"),
      GH_TOKEN: "",
      GITHUB_TOKEN: "",
    },
  });
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (scratch) removeHome(scratch);
});

async function openAgents(page: Page, at: Served = server) {
  await page.goto(at.address);
  await page.waitForSelector("[data-connection='open']");
  await page.keyboard.press("Control+Comma");
  await page.click('[role="tab"][data-tab="accounts"]');
  await page.waitForSelector('.st-content[data-tab="accounts"] .st-section');
}

// pi offers its own sign-in beside a key: the key is taken.
async function pickKeyMethod(page: Page) {
  await page.locator('input[aria-label="API key"], [role=radiogroup][aria-label="Sign-in method"]').first().waitFor();
  const radio = page.getByRole("radio", { name: /^API key/ });
  if (await radio.count()) await radio.click();
  await page.getByLabel("API key").waitFor();
}

const section = (page: Page, title: string) => page.locator(".st-section", { has: page.locator(`h3:text-is("${title}")`) });

describe("the Agents tab", () => {
  it("saves a pi key for a custom provider into pi's own file and keeps none of it", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    const watched = watchPage(page);
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await openAgents(page);
    for (const title of ["Claude Code", "Codex", "pi", "OpenCode"]) await section(page, title).waitFor();
    await page.getByText("Not signed in").first().waitFor();
    await shootInBothModes(page, "agents-tab");

    await section(page, "pi").getByRole("button", { name: "Add an account" }).click();
    await page.getByRole("heading", { name: "Sign in to pi" }).waitFor();
    await page.getByRole("button", { name: "Provider", exact: true }).click();
    await page.getByRole("menuitemradio", { name: "Custom…" }).click();
    await page.getByLabel("Provider name").fill("  openrouter ");
    await pickKeyMethod(page);
    const key = page.getByLabel("API key");
    expect(await key.getAttribute("placeholder")).toBe("Stored by pi, not by Nolm");
    await key.fill(KEY);
    await page.getByRole("button", { name: "Save" }).click();
    // Success closes the form and the row reads signed in.
    await page.getByRole("heading", { name: "Sign in to pi" }).waitFor({ state: "detached" });
    const auth = JSON.parse(readFileSync(join(scratch, "home", ".pi", "agent", "auth.json"), "utf8"));
    expect(JSON.stringify(auth.openrouter)).toContain(KEY);
    // The row is pi's own answer for the provider: its model list and a check
    // per provider, each a start of the real program, which at a load of 60
    // or more can take past the default 30 s.
    const pi = section(page, "pi");
    await pi.getByText("OpenRouter").waitFor({ timeout: 90_000 });

    // The page holds the key nowhere: not in the DOM, storage or the console.
    const held = await page.evaluate(() =>
      [document.documentElement.outerHTML, JSON.stringify({ ...localStorage }), JSON.stringify({ ...sessionStorage })].join("\n"),
    );
    expect(held).not.toContain(KEY);
    expect(logged.join("\n")).not.toContain(KEY);
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("refuses a key that pi will not take, showing the error and keeping only whether the field was empty", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await openAgents(page);
    await section(page, "pi").getByRole("button", { name: "Add an account" }).click();
    await page.getByRole("button", { name: "Provider", exact: true }).click();
    await page.getByRole("menuitemradio", { name: "Custom…" }).click();
    // A provider name pi's file cannot hold.
    await page.getByLabel("Provider name").fill("bad name/../x");
    await pickKeyMethod(page);
    await page.getByLabel("API key").fill(KEY);
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".ag-form [role=alert]").waitFor();
    expect(await page.getByLabel("API key").inputValue()).toBe("");
    expect(await page.getByRole("button", { name: "Save" }).isDisabled()).toBe(true);
    const held = await page.evaluate(() => [document.documentElement.outerHTML, JSON.stringify({ ...localStorage })].join("\n"));
    expect(held).not.toContain(KEY);
    expect(logged.join("\n")).not.toContain(KEY);
    await page.close();
  });

  it("hides agents from the picker down to the last one, whose switch stays on and disabled", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    await openAgents(page);
    const order = ["Claude Code", "Codex", "fx", "Grok Build", "OpenCode"];
    for (const label of order) {
      const toggle = page.getByRole("switch", { name: `Show ${label} in the agent picker` });
      await toggle.click();
      await page.locator(`[role=switch][aria-label="Show ${label} in the agent picker"][aria-checked="false"]`).waitFor();
    }
    const last = page.getByRole("switch", { name: "Show pi in the agent picker" });
    expect(await last.isDisabled()).toBe(true);
    expect(await last.getAttribute("aria-checked")).toBe("true");
    expect(await last.locator("..").getAttribute("title")).toBe("At least one harness has to stay on");
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem("ulo.disabledAgents"))) ?? "[]");
    expect(stored.sort()).toEqual(["claude_code", "codex", "fx", "grok", "opencode"]);
    // The composer's agent row follows.
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-page", { state: "detached" });
    await page.click(".cmp-model");
    const row = await page.$$eval(".cmp-agent-row:not(.cmp-provider-row) button", (els) => els.map((e) => e.textContent));
    expect(row).toEqual(["pi"]);
    await page.close();
  });

  it("shows the GitHub CLI's account, signed out with an empty config", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    await openAgents(page);
    const github = section(page, "GitHub");
    await github.getByText("github.com").waitFor();
    await github.getByText("Not signed in").waitFor();
    await github.getByRole("button", { name: "Sign in" }).waitFor();
    await page.close();
  });

  it("names the host the GitHub CLI's account is signed in to", async () => {
    const host = await startFakeGithub(join(scratch, "github-host"), {});
    const signedIn = await startServer({ env: { HOME: join(scratch, "home"), TMPDIR: join(scratch, "tmp"), ...host.env(join(scratch, "gh-host")) } });
    try {
      const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
      await openAgents(page, signedIn);
      const github = section(page, "GitHub");
      await github.locator(".st-row-label", { hasText: "ghe.test" }).waitFor();
      await github.getByText("ann").waitFor();
      await github.getByRole("button", { name: "ghe.test options" }).waitFor();
      expect(await github.getByText("github.com").count()).toBe(0);
      await page.close();
    } finally {
      await signedIn.stop();
      host.stop();
      removeHome(signedIn.home);
    }
  });
});

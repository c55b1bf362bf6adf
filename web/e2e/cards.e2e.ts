// The question, permission and secret cards in Chromium against the real
// headless server: permission and question cards raised by the real Claude
// Code against the scripted model API, secret cards from seeded session
// logs; keys and clicks answer; screenshots of each kind in light and dark.
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { newHome, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { shotsDir, until, wsCall } from "./list_seed";
import { claudeBin, claudeEnv, notesRepo, seedSessions, startFakeModel, type FakeModel } from "./cards_seed";

let browser: Browser;
const cleanups: (() => Promise<void> | void)[] = [];

beforeAll(async () => {
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  for (const c of cleanups.reverse()) await c();
});

async function shoot(page: Page, name: string) {
  const dir = shotsDir();
  for (const mode of ["light", "dark"]) {
    await page.evaluate((m) => {
      localStorage.setItem("ulo.mode", m);
      document.documentElement.dataset.mode = m;
      document.documentElement.classList.toggle("dark", m === "dark");
    }, mode);
    await page.waitForTimeout(100);
    await page.locator(".cards").screenshot({ path: join(dir, `card-${name}-${mode}.png`) });
  }
}

const hasClaude = existsSync(join(claudeBin, "claude"));

describe.skipIf(!hasClaude)("cards raised by the real Claude Code", { timeout: 180_000 }, () => {
  const session = "0195f2a0-1b2c-7d3e-8f40-5a6b7c8d9e10";
  let server: Served;
  let model: FakeModel;
  let repo: string;
  let page: Page;
  let watch: { errors: string[] };

  const questions = [
    {
      question: "Which colour?",
      header: "Colour",
      multiSelect: false,
      options: [
        { label: "Red", description: "warm" },
        { label: "Blue", description: "cool" },
      ],
    },
    {
      question: "Which sizes?",
      header: "Sizes",
      multiSelect: true,
      options: [
        { label: "S", description: "small" },
        { label: "M", description: "medium" },
        { label: "L", description: "large" },
      ],
    },
  ];

  beforeAll(async () => {
    const home = newHome();
    chmodSync(home, 0o700);
    cleanups.push(() => removeHome(home));
    repo = notesRepo(home);
    const notes = join(repo, "notes.txt");
    model = await startFakeModel(home, [
      { match: "WRITE one", tool_use: { name: "Write", input: { file_path: notes, content: "first edit\n" } } },
      { match: "[tool_result]", text: "Wrote it." },
      { match: "WRITE two", tool_use: { name: "Write", input: { file_path: notes, content: "second edit\n" } } },
      { match: "[tool_result]", text: "Wrote it again." },
      { match: "ASK", tool_use: { name: "AskUserQuestion", input: { questions } } },
      { match: "[tool_result]", text: "Noted your answers." },
    ]);
    cleanups.push(() => model.stop());
    const data = join(home, "data");
    mkdirSync(data, { mode: 0o700 });
    server = await startServer({ home: data, env: claudeEnv(home, model.port) });
    cleanups.push(() => server.stop());
    page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    watch = watchPage(page);
    await page.goto(server.address);
    await page.waitForSelector(".frame[data-connection=open]");
    expect((await wsCall(page, server.port, server.token, "add_project", { path: repo })).ok).toBeTruthy();
  });

  const send = async (prompt: string, fresh: boolean) => {
    const answer = await wsCall(page, server.port, server.token, "send_msg", {
      sessionId: session,
      prompt,
      attachmentPaths: [],
      harness: "claude_code",
      model: "sonnet",
      permissionMode: "manual",
      fast: false,
      cwd: repo,
      useWorktree: false,
      isNewSession: fresh,
    });
    expect(answer.err).toBeUndefined();
  };
  const notes = () => readFileSync(join(repo, "notes.txt"), "utf8");
  const card = (kind: string) => page.locator(`.card[data-kind="${kind}"]`);
  // the first permission card's request
  let first: string | null = null;

  it("raises the permission card with its once option selected; a number moves the selection, Enter answers it", async () => {
    await send("WRITE one", true);
    await page.click(`.sb-row[data-session="${session}"]`, { timeout: 15_000 });
    await card("permission").waitFor({ timeout: 60_000 });
    expect(await card("permission").locator(".card-argument").textContent()).toBe("repo/notes.txt");
    const labels = await card("permission")
      .locator(".card-options button")
      .evaluateAll((bs) => bs.map((b) => [b.getAttribute("data-option"), b.className]));
    expect(labels[0]).toEqual(["once", "card-primary"]);
    expect(labels[labels.length - 1]).toEqual(["deny", "card-destructive"]);
    const selected = async (id: string) => {
      await card("permission").locator(`[data-option="${id}"][data-selected]`).waitFor();
      return card("permission")
        .locator("[data-selected]")
        .evaluateAll((bs) => bs.map((b) => b.getAttribute("data-option")));
    };
    expect(await selected("once")).toEqual(["once"]);
    await card("permission").locator(".card-description").click();
    expect(await card("permission").locator(".card-number").allTextContents()).toEqual(labels.map((_, i) => String(i + 1)));
    await page.keyboard.press(String(labels.length));
    expect(await selected("deny")).toEqual(["deny"]);
    await page.keyboard.press("1");
    expect(await selected("once")).toEqual(["once"]);
    await shoot(page, "permission");
    // An answer the server refuses is told in the error line and the card
    // stays off; the ask still waits, so the card drawn again takes one.
    await page.evaluate(() => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        const spoilt =
          typeof data === "string" && data.includes('"respond_permission"') ? data.replace('"optionId":"once"', '"optionId":"no-such-option"') : data;
        return send.call(this, spoilt);
      };
      (window as unknown as { unspoil: () => void }).unspoil = () => (WebSocket.prototype.send = send);
    });
    await page.keyboard.press("Enter");
    await page.locator(".composer .session-error", { hasText: "unknown permission option no-such-option" }).waitFor({ timeout: 10_000 });
    await page.waitForTimeout(300);
    expect(await card("permission").locator(".card-options button:not([disabled])").count()).toBe(0);
    await page.evaluate(() => (window as unknown as { unspoil: () => void }).unspoil());
    await page.reload();
    await page.waitForSelector(".frame[data-connection=open]");
    await page.click(`.sb-row[data-session="${session}"]`, { timeout: 15_000 });
    await card("permission").locator('[data-option="once"]:not([disabled])').waitFor({ timeout: 15_000 });
    await card("permission").locator(".card-description").click();
    // every set of cards drawn from here on, to show that the answered card
    // goes once and never comes back, beside the next or alone
    await page.evaluate(() => {
      const drawn: string[] = [];
      (window as unknown as { drawnCards: string[] }).drawnCards = drawn;
      const look = () => {
        const now = [...document.querySelectorAll(".card")].map((c) => c.getAttribute("data-request")).join(",");
        if (drawn[drawn.length - 1] !== now) drawn.push(now);
      };
      look();
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true });
    });
    first = await card("permission").getAttribute("data-request");
    await page.keyboard.press("Enter");
    // with no other card open, the keyboard goes to the composer
    await page.waitForFunction(() => document.activeElement?.matches(".composer textarea.cmp-field"), null, { timeout: 5_000 });
    await card("permission").waitFor({ state: "detached", timeout: 15_000 });
    await until(() => notes() === "first edit\n", "the first edit");
  });

  it("answers the next permission card by a click", async () => {
    await send("WRITE two", false);
    const next = card("permission");
    await next.waitFor({ timeout: 60_000 });
    const request = await next.getAttribute("data-request");
    // typed in the composer, a digit is text: the card shows no numbers there
    const composer = page.locator(".composer textarea.cmp-field");
    await composer.focus();
    expect(await next.locator(".card-number").count()).toBe(0);
    await page.keyboard.press("1");
    expect(await composer.inputValue()).toBe("1");
    expect(await next.locator("button:disabled").count()).toBe(0);
    await composer.fill("");
    await next.locator(".card-description").click();
    await next.locator(".card-number").first().waitFor();
    await next.locator('[data-option="once"]').click();
    await page.locator(`.card[data-request="${request}"]`).waitFor({ state: "detached", timeout: 15_000 });
    await until(() => notes() === "second edit\n", "the second edit");
    await page.waitForSelector(`.sb-row[data-session="${session}"]:not([data-status="in_progress"])`, { timeout: 30_000 });
    expect(await page.evaluate(() => (window as unknown as { drawnCards: string[] }).drawnCards)).toEqual([first, "", request, ""]);
  });

  it('walks a question set and sends the picks and the free text joined by ", "', async () => {
    // typing in the composer when the card comes: its first choice still
    // takes the focus
    await page.locator(".composer textarea.cmp-field").focus();
    await send("ASK me", false);
    const q = card("questions");
    await q.waitFor({ timeout: 120_000 }).catch(async (e) => {
      const t = (await wsCall(page, server.port, server.token, "get_session_by_id", { sessionId: session })).ok as {
        events: { payload: Record<string, unknown> }[];
      };
      console.log(JSON.stringify(t.events.slice(-12).map((e) => e.payload)).slice(0, 6000));
      throw e;
    });
    expect(await q.locator(".card-progress").textContent()).toBe("Question 1 of 2");
    expect(await q.locator(".card-title").textContent()).toBe("Which colour?");
    // Enter on the focused first choice, nothing picked: refused as "Next" is
    // (once the card is live: until the session's state says so, its keys
    // and choices are off)
    await q.locator(".card-choice input:not([disabled])").first().waitFor();
    await page.waitForFunction(() => document.activeElement?.matches('.card[data-kind="questions"] .card-choice input'), null, { timeout: 5_000 });
    await q.locator(".card-choice input").first().focus();
    await page.keyboard.press("Enter");
    await q.locator(".card-error").waitFor();
    expect(await q.locator(".card-error").textContent()).toBe("Choose an answer or skip this question.");
    expect(await q.locator(".card-progress").textContent()).toBe("Question 1 of 2");
    await q.locator("button", { hasText: "Next" }).click();
    expect(await q.locator(".card-error").textContent()).toBe("Choose an answer or skip this question.");
    await q.locator(".card-choice-label", { hasText: "Red" }).click();
    await q.locator(".card-error").waitFor({ state: "detached" });
    await page.keyboard.press("2"); // the number picks Blue instead
    expect(await q.locator(".card-choice[data-picked]").allTextContents()).toEqual([expect.stringContaining("Blue")]);
    await shoot(page, "question");
    await page.keyboard.press("Enter");
    await q.locator(".card-progress", { hasText: "Question 2 of 2" }).waitFor();
    await page.keyboard.press("1");
    await page.keyboard.press("3");
    await q.locator("textarea").fill("XL");
    await q.locator("button", { hasText: "Send" }).click();
    await q.waitFor({ state: "detached", timeout: 15_000 });
    await until(() => readFileSync(model.log, "utf8").includes("Noted") || readFileSync(model.log, "utf8").includes("S, L, XL"), "the answers at the model");
    const log = readFileSync(model.log, "utf8");
    expect(log).toContain("Blue");
    expect(log).toContain("S, L, XL");
    expect(watch.errors).toEqual([]);
  });
});

describe("secret cards from seeded logs", () => {
  const paste = "0190f0a0-0000-7000-8000-0000000005e1";
  const saved = "0190f0a0-0000-7000-8000-0000000005e2";
  const passed = "0190f0a0-0000-7000-8000-0000000005e3";
  const asker = "0190f0a0-0000-7000-8000-0000000005e4";
  const value = "sk-live-7f3a9c-never-logged";
  const savedNames = ["OPENAI_API_KEY", "OPENAI_ORG", "STRIPE_SECRET_KEY", "GITHUB_TOKEN", "AWS_KEY", "AWS_SECRET", "SENTRY_DSN", "NPM_TOKEN"];
  let server: Served;
  let home: string;
  let page: Page;
  let watch: { errors: string[] };
  const consoleLines: string[] = [];

  beforeAll(async () => {
    home = newHome();
    chmodSync(home, 0o700);
    cleanups.push(() => removeHome(home));
    const cwd = join(home, "work", "app");
    mkdirSync(cwd, { recursive: true });
    seedSessions(home, cwd, [
      {
        id: paste,
        title: "Deploy the preview",
        payloads: [
          { type: "user_message", text: "Deploy the preview" },
          {
            type: "secret_requested",
            requestId: "sec-paste",
            name: "DEPLOY_TOKEN",
            label: "Deploy token",
            reason: "The preview deploy needs a token for the hosting account.",
            url: "https://dash.example.com/account/tokens/?new=1",
          },
        ],
      },
      {
        id: saved,
        title: "Call the model API",
        payloads: [
          { type: "user_message", text: "Call the model API" },
          { type: "secret_requested", requestId: "sec-saved", name: "OPENAI_API_KEY", reason: "To call the API.", savedNames, closest: "OPENAI_API_KEY" },
        ],
      },
      {
        id: passed,
        title: "Watch the deploy",
        payloads: [
          { type: "user_message", text: "Watch the deploy" },
          {
            type: "secret_requested",
            requestId: "sec-passed",
            name: "DEPLOY_TOKEN",
            reason: "The task deploys from the build box.",
            task: { sessionId: asker, title: "Fix the login", machine: "box", machineId: "m-box", requestId: "sec-asked" },
          },
        ],
      },
    ]);
    server = await startServer({ home });
    cleanups.push(() => server.stop());
    page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    watch = watchPage(page);
    page.on("console", (m) => consoleLines.push(m.text()));
    await page.goto(server.address);
    await page.waitForSelector(".sb-row");
  });

  const card = () => page.locator('.card[data-kind="secret"]');

  it("pastes a value, shows the server's refusal under the card and is usable again; the value reaches no log", async () => {
    await page.click(`.sb-row[data-session="${paste}"]`);
    await card().waitFor();
    expect(await card().getAttribute("data-mode")).toBe("paste");
    expect(await card().locator(".card-title").textContent()).toBe("Deploy token");
    expect(await card().locator(".card-link").textContent()).toBe("dash.example.com/account/tokens");
    expect(await card().locator(".card-note").textContent()).toBe("Kept out of chat and logs. Deleted in 24 hours.");
    const field = card().locator('input[type="password"]');
    expect(await field.getAttribute("name")).toBe("nolm-secret-sec-paste");
    expect(await field.getAttribute("placeholder")).toBe("Paste the value");
    const share = card().locator("button", { hasText: "Share" });
    expect(await share.isDisabled()).toBe(true);
    await field.fill(value);
    expect(await share.isDisabled()).toBe(false);
    await card().locator("label", { hasText: "Save to Vault" }).click();
    expect(await card().locator(".card-note").textContent()).toBe("Kept out of chat and logs. Saved on this machine.");
    await card().locator("label", { hasText: "Let agents use it without asking you" }).click();
    expect(await card().locator("label", { hasText: "Save to Vault" }).locator("input").isDisabled()).toBe(true);
    await shoot(page, "secret-paste");
    await field.press("Enter");
    await card().locator(".card-error").waitFor();
    expect(await card().locator(".card-error").textContent()).toBe("this card is already closed");
    // usable again: the field keeps its value and can be sent once more
    expect(await field.isDisabled()).toBe(false);
    expect(await share.isDisabled()).toBe(false);
    await share.click();
    await card().locator(".card-error").waitFor();
    await shoot(page, "secret-failed");
    // the value is only in the field
    const text = await page.evaluate(() => document.body.innerText + document.body.innerHTML);
    expect(text).not.toContain(value);
    expect(consoleLines.join("\n")).not.toContain(value);
    expect(server.stderr()).not.toContain(value);
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = join(dir, name);
        const st = statSync(p);
        if (st.isDirectory()) walk(p);
        else if (st.isFile()) files.push(p);
      }
    };
    walk(home);
    for (const f of files) expect(readFileSync(f, "latin1").includes(value), f).toBe(false);
    expect(watch.errors).toEqual([]);
  });

  it("names the asking task with its face and machine, and says the value stays there a day", async () => {
    await page.click(`.sb-row[data-session="${passed}"]`);
    await card().waitFor();
    const task = card().locator(".card-task");
    expect(await task.locator(".face").count()).toBe(1);
    expect(await task.locator(".card-task-title").textContent()).toBe("Fix the login");
    expect(await task.textContent()).toContain("box");
    expect(await card().locator(".card-note").textContent()).toBe("Kept out of chat and logs. On box for 24 hours.");
    expect(watch.errors).toEqual([]);
  });

  it("uses a saved secret, picked from the searchable list", async () => {
    await page.click(`.sb-row[data-session="${saved}"]`);
    await card().waitFor();
    expect(await card().getAttribute("data-mode")).toBe("saved");
    await card().locator("button", { hasText: "Use saved OPENAI_API_KEY" }).waitFor();
    await shoot(page, "secret-saved");
    // With the focus on no control, Enter answers the card as its main button does.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.waitForSelector('.card[data-kind="secret"][data-owns]');
    await page.keyboard.press("Enter");
    await card().locator(".card-error").waitFor();
    await card().locator("button", { hasText: "Pick another saved secret" }).click();
    const dialog = page.locator('[role="dialog"][aria-label="Use a saved secret"]');
    expect(await dialog.locator("p").textContent()).toBe("Saved on this machine. The agent gets it as OPENAI_API_KEY.");
    // Enter picks the match the arrows moved to, the first until they move
    await dialog.locator('input[aria-label="Search secrets"]').fill("aws");
    expect(await dialog.locator('[role="option"]').allTextContents()).toEqual(["AWS_KEY", "AWS_SECRET"]);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await card().locator("button", { hasText: "Use saved AWS_SECRET" }).waitFor();
    await card().locator("button", { hasText: "Pick another saved secret" }).click();
    await dialog.locator('input[aria-label="Search secrets"]').fill("zzz");
    expect(await dialog.textContent()).toContain("No saved secret matches.");
    await dialog.locator('input[aria-label="Search secrets"]').fill("secret key");
    expect(await dialog.locator('[role="option"]').allTextContents()).toEqual(["STRIPE_SECRET_KEY"]);
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    const use = card().locator("button", { hasText: "Use saved STRIPE_SECRET_KEY" });
    await use.click();
    await card().locator(".card-error").waitFor();
    expect(await use.isDisabled()).toBe(false);
    await card().locator("button", { hasText: "Paste a new one" }).click();
    expect(await card().getAttribute("data-mode")).toBe("paste");
    expect(await card().locator("button", { hasText: "Use saved" }).count()).toBe(1);
    expect(watch.errors).toEqual([]);
  });
});

// Open permission and question cards of the real Claude Code (against the
// scripted model API) outlive the page: a reload and a second tab each show
// the card, and its answer reaches the agent, which finishes its turn. A
// plan request shows its plan.
import { chmodSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { newHome, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { shotsDir, until, wsCall } from "./list_seed";
import { claudeBin, claudeEnv, notesRepo, startFakeModel, type FakeModel } from "./cards_seed";

const hasClaude = existsSync(join(claudeBin, "claude"));

describe.skipIf(!hasClaude)("open cards across reloads and tabs", { timeout: 300_000 }, () => {
  let browser: Browser;
  let home: string;
  let data: string;
  let repo: string;
  let model: FakeModel;
  let server: Served;
  const pages: Page[] = [];
  const errors: string[][] = [];
  const plan = "1. Read notes.txt\n2. Add a second line";

  beforeAll(async () => {
    browser = await openBrowser();
    home = newHome();
    chmodSync(home, 0o700);
    repo = notesRepo(home);
    const notes = join(repo, "notes.txt");
    model = await startFakeModel(home, [
      { match: "WRITE one", tool_use: { name: "Write", input: { file_path: notes, content: "first edit\n" } } },
      { match: "[tool_result]", text: "Wrote it." },
      {
        match: "ASK",
        tool_use: {
          name: "AskUserQuestion",
          input: {
            questions: [
              {
                question: "Which colour?",
                header: "Colour",
                multiSelect: false,
                options: [
                  { label: "Red", description: "warm" },
                  { label: "Blue", description: "cool" },
                ],
              },
            ],
          },
        },
      },
      { match: "[tool_result]", text: "Noted your answer." },
      { match: "WRITE two", tool_use: { name: "Write", input: { file_path: notes, content: "second edit\n" } } },
      { match: "[tool_result]", text: "Wrote it again." },
      { match: "PLAN", tool_use: { name: "ExitPlanMode", input: { plan } } },
      { match: "[tool_result]", text: "Going ahead." },
    ]);
    data = join(home, "data");
    mkdirSync(data, { mode: 0o700 });
    server = await startServer({ home: data, env: claudeEnv(home, model.port) });
  });

  afterAll(async () => {
    await browser?.close();
    await server?.stop();
    model?.stop();
    if (home) removeHome(home);
  });

  const open = async (): Promise<Page> => {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    errors.push(watchPage(page).errors);
    pages.push(page);
    await page.goto(server.address);
    await page.waitForSelector(".frame[data-connection=open]");
    return page;
  };
  const session = (n: number) => `0195f2a0-1b2c-7d3e-8f40-5a6b7c8d9e${String(n).padStart(2, "0")}`;
  const send = async (page: Page, id: string, prompt: string, fresh: boolean, permissionMode = "manual") => {
    const answer = await wsCall(page, server.port, server.token, "send_msg", {
      sessionId: id,
      prompt,
      attachmentPaths: [],
      harness: "claude_code",
      model: "sonnet",
      permissionMode,
      fast: false,
      cwd: repo,
      useWorktree: false,
      isNewSession: fresh,
    });
    expect(answer.err).toBeUndefined();
  };
  const card = (page: Page, kind: string) => page.locator(`.card[data-kind="${kind}"]`);
  const openSession = async (page: Page, id: string) => page.click(`.sb-row[data-session="${id}"]`, { timeout: 15_000 });
  const notes = () => readFileSync(join(repo, "notes.txt"), "utf8");
  const modelLog = () => readFileSync(model.log, "utf8");
  const idle = (page: Page, id: string) => page.waitForSelector(`.sb-row[data-session="${id}"]:not([data-status="in_progress"])`, { timeout: 60_000 });
  const shoot = (page: Page, name: string) => page.screenshot({ path: join(shotsDir(), `asks-${name}.png`) });

  it("keeps a permission card through a reload and a second tab; the second tab's answer lets the agent finish", async () => {
    const first = await open();
    expect((await wsCall(first, server.port, server.token, "add_project", { path: repo })).ok).toBeTruthy();
    await send(first, session(1), "WRITE one", true);
    await openSession(first, session(1));
    await card(first, "permission").waitFor({ timeout: 60_000 });
    await first.reload();
    await first.waitForSelector(".frame[data-connection=open]");
    await openSession(first, session(1));
    await card(first, "permission").waitFor({ timeout: 15_000 });
    await shoot(first, "permission-reloaded");
    const second = await open();
    await openSession(second, session(1));
    await card(second, "permission").waitFor({ timeout: 15_000 });
    await shoot(second, "permission-second-tab");
    await card(second, "permission").locator('[data-option="once"]').click();
    await card(second, "permission").waitFor({ state: "detached", timeout: 15_000 });
    await card(first, "permission").waitFor({ state: "detached", timeout: 15_000 });
    await until(() => notes() === "first edit\n", "the write");
    await idle(first, session(1));
    await until(() => modelLog().includes("File created") || modelLog().includes("updated"), "the tool result at the model");
  });

  it("keeps a question card through a reload and answers it from the reloaded page", async () => {
    const page = pages[0];
    await send(page, session(1), "ASK me", false);
    await card(page, "questions").waitFor({ timeout: 60_000 });
    await page.reload();
    await page.waitForSelector(".frame[data-connection=open]");
    await openSession(page, session(1));
    const q = card(page, "questions");
    await q.waitFor({ timeout: 15_000 });
    await shoot(page, "question-reloaded");
    await q.locator(".card-choice-label", { hasText: "Blue" }).click();
    await q.locator("button", { hasText: "Send" }).click();
    await q.waitFor({ state: "detached", timeout: 15_000 });
    await until(() => modelLog().includes("Blue"), "the answer at the model");
    await idle(page, session(1));
  });

  it("draws a plan request that came without its input by its description, and View plan opens the plan", async () => {
    const page = pages[0];
    await send(page, session(2), "PLAN the change", true, "plan");
    await openSession(page, session(2));
    const c = card(page, "permission");
    await c.waitFor({ timeout: 60_000 });
    await c.locator(".card-plan").waitFor({ timeout: 5_000 });
    // The card draws the request's description; the plan is read in the plan view.
    expect(await c.locator(".card-plan").textContent()).not.toContain("Add a second line");
    await c.locator("button", { hasText: "View plan" }).click();
    await page.locator(".plan-view", { hasText: "Add a second line" }).waitFor({ timeout: 10_000 });
    await shoot(page, "plan");
  });

  it("has logged no page errors", () => {
    for (const list of errors) expect(list).toEqual([]);
  });
});

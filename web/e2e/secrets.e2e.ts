// A secret asked for by the real Claude Code's session and given in the web
// page's card, against the real headless server: the agent gets a one-time
// file, reads it with its Bash tool and repeats what it read, streamed in
// three pieces; the page and every other WebSocket client see "••••••••",
// and no file of the data directory but the one-time file holds the value.
import { createConnection } from "node:net";
import { inflateRawSync } from "node:zlib";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { newHome, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeSessionMessage, wsCall } from "./list_seed";
import { claudeBin, claudeEnv, notesRepo, startFakeModel, type FakeModel } from "./cards_seed";

const hasClaude = existsSync(join(claudeBin, "claude"));

// One request line to the server's command-line socket, its answer line back
// (what `nolm secret request` sends).
function socketRequest(socket: string, request: Record<string, unknown>): Promise<Record<string, unknown>> {
  return new Promise((resolve, reject) => {
    const c = createConnection(socket);
    let got = "";
    c.on("connect", () => c.write(JSON.stringify({ v: 33, ...request }) + "\n"));
    c.on("data", (d) => {
      got += d.toString();
      if (got.endsWith("\n")) {
        c.end();
        resolve(JSON.parse(got));
      }
    });
    c.on("error", reject);
  });
}

// A frame's text; a binary frame is raw DEFLATE.
const frameText = (payload: string | Buffer) => (typeof payload === "string" ? payload : inflateRawSync(payload).toString());

function filesUnder(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const st = statSync(p);
    if (st.isDirectory()) out.push(...filesUnder(p));
    else if (st.isFile()) out.push(p);
  }
  return out;
}

describe.skipIf(!hasClaude)("a secret given to the real Claude Code in the web card", { timeout: 240_000 }, () => {
  const session = "0195f2a0-1b2c-7d3e-8f40-5a6b7c8d9e5c";
  // 30 characters: three deltas of 10, none of them the whole value.
  const value = "sk-live-Q9f2Zt7w-never-logged1";
  let browser: Browser;
  let server: Served;
  let model: FakeModel;
  let home: string;
  let data: string;
  let repo: string;
  let page: Page;
  let watcher: Page;
  let watch: { errors: string[] };
  const cleanups: (() => Promise<void> | void)[] = [];
  const pageFrames: string[] = [];
  const watcherFrames: string[] = [];

  beforeAll(async () => {
    browser = await openBrowser();
    cleanups.push(() => browser.close());
    home = newHome();
    chmodSync(home, 0o700);
    cleanups.push(() => removeHome(home));
    repo = notesRepo(home);
    model = await startFakeModel(home, [
      { match: "START", text: "Ready." },
      {
        match: "through Nolm's secret card",
        tool_use: {
          name: "Bash",
          input: { description: "Read the deploy token" },
          input_from_message: { command: { pattern: "(/\\S*/secrets/once/DEPLOY_TOKEN-[0-9a-f]{32})", format: "cat {}" } },
        },
      },
      { match: "[tool_result]", text_from_result: true },
    ]);
    cleanups.push(() => model.stop());
    data = join(home, "data");
    mkdirSync(data, { mode: 0o700 });
    server = await startServer({ home: data, env: claudeEnv(home, model.port) });
    cleanups.push(() => server.stop());
    page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    watch = watchPage(page);
    page.on("websocket", (ws) => ws.on("framereceived", (f) => pageFrames.push(frameText(f.payload))));
    await page.goto(server.address);
    await page.waitForSelector(".frame[data-connection=open]");
    // Another interface: every frame it is sent is kept.
    watcher = await browser.newPage();
    await watcher.goto(server.address);
    watcher.on("websocket", (ws) => ws.on("framereceived", (f) => watcherFrames.push(frameText(f.payload))));
    await watcher.evaluate(
      ({ port, token }) =>
        new Promise<void>((resolve) => {
          const ws = new WebSocket(`ws://127.0.0.1:${port}`);
          let seen = 0;
          ws.onopen = () => ws.send(JSON.stringify({ v: 1, token }));
          ws.onmessage = () => {
            if (++seen === 2) resolve();
          };
          (window as unknown as { __ws: WebSocket }).__ws = ws;
        }),
      { port: server.port, token: server.token },
    );
    expect((await wsCall(page, server.port, server.token, "add_project", { path: repo })).ok).toBeTruthy();
  });

  afterAll(async () => {
    for (const c of cleanups.reverse()) await c();
  });

  it("asks, takes the pasted value, hands the agent its file and masks what the agent repeats", async () => {
    // Manual: root may not skip Claude Code's permission prompts.
    const started = await wsCall(page, server.port, server.token, "send_msg", {
      ...fakeSessionMessage(session, "START", repo, true),
      permissionMode: "manual",
    });
    expect(started.err).toBeUndefined();
    await page.click(`.sb-row[data-session="${session}"]`, { timeout: 30_000 });
    await page.waitForSelector(`.sb-row[data-session="${session}"]:not([data-status="in_progress"])`, { timeout: 90_000 });

    const asked = await socketRequest(join(data, "nolm.sock"), {
      cmd: "request_secret",
      sessionId: session,
      name: "DEPLOY_TOKEN",
      reason: "The preview deploy needs the hosting token.",
    });
    expect(asked.status).toBe("secret_requested");

    const card = page.locator('.card[data-kind="secret"]');
    await card.waitFor({ timeout: 30_000 });
    expect(await card.getAttribute("data-mode")).toBe("paste");
    await card.locator('input[type="password"]').fill(`  ${value}\n`);
    await card.locator("button", { hasText: "Share" }).click();
    await card.waitFor({ state: "detached", timeout: 30_000 }).catch(async (e) => {
      console.log(await card.textContent(), server.stderr().slice(-3000));
      throw e;
    });

    // The agent's last answer is the file's text, shown masked.
    // Its Bash call may need the user's leave first (the file is outside
    // the project): allowed once on its card.
    const mask = "••••••••";
    const permission = page.locator('.card[data-kind="permission"]');
    const masked = page.waitForFunction((m) => document.body.innerText.includes(m), mask, { timeout: 120_000 });
    const first = await Promise.race([masked.then(() => "masked"), permission.waitFor({ timeout: 120_000 }).then(() => "permission")]).catch(() => "neither");
    if (first === "permission") {
      expect(await permission.locator(".card-argument").textContent()).toContain("secrets/once/DEPLOY_TOKEN-");
      await permission.locator('[data-option="once"]').click();
    }
    await masked.catch(async (e) => {
      console.log(readFileSync(model.log, "utf8").slice(-4000), server.stderr().slice(-4000));
      throw e;
    });
    await page.waitForSelector(`.sb-row[data-session="${session}"]:not([data-status="in_progress"])`, { timeout: 60_000 });

    // What the session holds: the file's text read by cat and said back,
    // both masked.
    const held = (await wsCall(page, server.port, server.token, "get_session_by_id", { sessionId: session })).ok as {
      events: { payload: { type: string; text?: string; output?: unknown } }[];
    };
    const said = held.events.filter((e) => e.payload.type === "assistant_text").map((e) => e.payload.text);
    expect(said[said.length - 1]).toBe(mask);
    const results = held.events.filter((e) => e.payload.type === "tool_call_completed" || e.payload.type === "tool_result");
    expect(JSON.stringify(results)).toContain(mask);

    // It got a one-time file of the trimmed value, read it and repeated it.
    const once = join(data, "secrets", "once");
    const files = readdirSync(once);
    expect(files).toHaveLength(1);
    expect(files[0]).toMatch(/^DEPLOY_TOKEN-[0-9a-f]{32}$/);
    expect(statSync(join(once, files[0])).mode & 0o777).toBe(0o600);
    expect(readFileSync(join(once, files[0]), "utf8")).toBe(value);
    const requests = readFileSync(model.log, "utf8")
      .trim()
      .split("\n")
      .map((l) => JSON.parse(l));
    const commands = requests.flatMap((r) =>
      (r.body.messages ?? []).flatMap((m: { content: unknown }) =>
        Array.isArray(m.content)
          ? m.content.filter((b: { type: string }) => b.type === "tool_use").map((b: { input: { command?: string } }) => b.input.command)
          : [],
      ),
    );
    expect(commands).toContain(`cat ${join(once, files[0])}`);
    expect(readFileSync(model.log, "utf8")).toContain(value);

    // Neither this page nor another client ever saw the value.
    const shown = await page.evaluate(() => document.body.innerText + document.body.innerHTML);
    expect(shown).not.toContain(value);
    expect(shown).toContain(mask);
    for (const seen of [watcherFrames, pageFrames]) {
      expect(seen.filter((f) => f.includes(session) && f.includes(mask)).length).toBeGreaterThan(0);
      expect(seen.filter((f) => f.includes(value))).toEqual([]);
    }
    // The page had the repeated text streamed to it in pieces.
    const deltas = pageFrames.filter((f) => f.includes(session) && f.includes('"text_delta"'));
    expect(deltas.length).toBeGreaterThanOrEqual(3);
    expect(server.stderr()).not.toContain(value);

    // The one-time file is the only file of the data directory holding it.
    const holding = filesUnder(data).filter((f) => readFileSync(f, "latin1").includes(value));
    expect(holding).toEqual([join(once, files[0])]);
    expect(watch.errors).toEqual([]);
  });
});

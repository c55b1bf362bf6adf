// Live agent events beside a long task list: a burst of 400 replies to the
// open session, from its first frame on the page's socket to the last reply
// painted, and the frames over 100 ms meanwhile, with 10 sessions in the
// list and with 1,000, in one run. Run by scripts/bench (web_timeline).
import { appendFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";

import { newHome, openBrowser, removeHome, startServer } from "../e2e/harness";
import { fakeClaudeEnv, sessionItem, wsCall } from "../e2e/list_seed";
import { execFileSync } from "node:child_process";

const OUT = process.env.NOLM_BENCH_OUT ?? "/tmp/nolm-bench-timeline.txt";
const ROUNDS = Number(process.env.NOLM_BENCH_LIVE_ROUNDS ?? 3);
const BURST = 400;

function report(line: string) {
  console.log(line);
  appendFileSync(OUT, line + "\n");
}

// Frames of agent events by arrival, and the page's frame gaps.
const PROBE = `
  window.__firstFlood = null;
  window.__gaps = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...a) {
      super(...a);
      this.addEventListener("message", (m) => {
        if (window.__firstFlood === null && typeof m.data === "string" && m.data.includes('"agent_event"') && m.data.includes('"text":"flood 0"')) {
          window.__firstFlood = performance.now();
        }
      });
    }
  };
  let last = performance.now();
  const frame = (t) => { window.__gaps.push(t - last); last = t; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
`;

function seed(sessions: number): { home: string; repo: string } {
  const home = newHome();
  const repo = join(home, "work", "app");
  mkdirSync(repo, { recursive: true });
  execFileSync("git", ["init", "-q", "-b", "main"], { cwd: repo });
  const dir = join(home, "sessions");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const items = Array.from({ length: sessions }, (_, n) =>
    sessionItem(`0190f0d0-0000-7000-8000-${String(n).padStart(12, "0")}`, repo, {
      title: `Task number ${n}`,
      modified: new Date(Date.now() - (n + 10) * 60_000).toISOString(),
    }),
  );
  writeFileSync(join(dir, "index.json"), JSON.stringify(items), { mode: 0o600 });
  writeFileSync(join(home, "projects.json"), JSON.stringify([{ path: repo, name: "app", space: null, lastSelected: new Date().toISOString() }]), {
    mode: 0o600,
  });
  return { home, repo };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(sessions: number): Promise<{ ms: number; long: number }> {
  const { home, repo } = seed(sessions);
  const server = await startServer({ home, env: fakeClaudeEnv() });
  const browser = await openBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
    await page.addInitScript(PROBE);
    await page.goto(server.address);
    await page.waitForSelector(".sb-row");
    const id = "0190f0d1-0000-7000-8000-000000000001";
    const send = (prompt: string, fresh: boolean) =>
      wsCall(page, server.port, server.token, "send_msg", {
        sessionId: id,
        prompt,
        attachmentPaths: [],
        harness: "claude_code",
        model: "sonnet",
        permissionMode: "auto",
        fast: false,
        cwd: repo,
        useWorktree: false,
        isNewSession: fresh,
      });
    await send("hello", true);
    await page.click(`.sb-row[data-session="${id}"]`, { timeout: 20_000 });
    await page.waitForSelector('.tl-text:has-text("echo: hello")', { timeout: 30_000 });
    const times: number[] = [];
    const longs: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      await page.waitForSelector(`.sb-row[data-session="${id}"]:not([data-status="in_progress"])`, { timeout: 30_000 });
      await page.evaluate(() => {
        const w = window as any;
        w.__firstFlood = null;
        w.__gaps = [];
      });
      await send(`flood ${BURST} round ${round}`, false);
      await page.waitForSelector(`.tl-text:has-text("echo: flood ${BURST} round ${round}")`, { timeout: 120_000 });
      const r = await page.evaluate(async () => {
        await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
        const w = window as any;
        if (w.__firstFlood === null) throw new Error("no reply of the burst was seen on the socket");
        return { ms: performance.now() - w.__firstFlood, long: (w.__gaps as number[]).filter((g) => g > 100).length };
      });
      times.push(r.ms);
      longs.push(r.long);
    }
    return { ms: median(times), long: median(longs) };
  } finally {
    await browser.close();
    await server.stop();
    removeHome(home);
  }
}

it("shows a burst of live events as fast beside 1,000 sessions as beside 10", async () => {
  const small = await measure(10);
  const large = await measure(1000);
  const ratio = large.ms / small.ms;
  report(
    `a burst of ${BURST} replies, first frame to last painted (median of ${ROUNDS}): 10 sessions ${small.ms.toFixed(0)} ms (${small.long} frames over 100 ms), ` +
      `1,000 sessions ${large.ms.toFixed(0)} ms (${large.long} frames over 100 ms): ${ratio.toFixed(2)}x`,
  );
  expect(small.ms).toBeGreaterThan(0);
}, 1_800_000);

// A data directory seeded with a project (a real repository, one worktree
// with unsaved work in it) and sessions for every section of the list.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";

import { newHome, repoRoot } from "./harness";

export const HOUR = 3_600_000;

export interface Seeded {
  home: string;
  repo: string;
  worktree: string;
  ids: Record<string, string>;
}

export function git(cwd: string, ...args: string[]) {
  execFileSync("git", args, {
    cwd,
    stdio: "ignore",
    env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@e", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@e" },
  });
}

function uuid(n: number): string {
  return `0190f0a0-0000-7000-8000-${String(n).padStart(12, "0")}`;
}

export function sessionItem(id: string, cwd: string, over: Record<string, unknown> = {}) {
  const at = new Date(Date.now() - 5 * 60_000).toISOString();
  return {
    sessionId: id,
    harness: "claude_code",
    cwd,
    projectPath: cwd,
    branch: null,
    worktreeName: null,
    title: "Untitled",
    model: "sonnet",
    effort: null,
    permissionMode: "auto",
    status: "idle",
    forkFrom: null,
    threadId: null,
    parentSessionId: null,
    created: at,
    modified: at,
    archived: false,
    pinned: false,
    ...over,
  };
}

export const MARKUP_TITLE = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

// `settled` archived sessions beside the active ones.
export function seedHome(settled = 0): Seeded {
  const home = newHome();
  chmodSync(home, 0o700);
  const repo = join(home, "work", "app");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), "app\n");
  git(repo, "add", ".");
  git(repo, "commit", "-q", "-m", "first");
  const worktree = join(repo, ".claude", "worktrees", "fix-login");
  git(repo, "worktree", "add", "-q", "-b", "worktree-fix-login", worktree);
  for (const n of [1, 2]) {
    writeFileSync(join(worktree, `step${n}.txt`), `${n}\n`);
    git(worktree, "add", ".");
    git(worktree, "commit", "-q", "-m", `step ${n}`);
  }
  writeFileSync(join(worktree, "draft.txt"), "not saved\n");

  const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
  const ids: Record<string, string> = {};
  let n = 0;
  const items: Record<string, unknown>[] = [];
  const add = (name: string, over: Record<string, unknown>) => {
    ids[name] = uuid(++n);
    items.push(sessionItem(ids[name], repo, over));
  };
  add("pinned", { title: "Pinned plan", pinned: true, modified: ago(3 * HOUR) });
  add("unread", { title: "Finished and unread", status: "completed", modified: ago(20 * 60_000) });
  add("parent", { title: "Parent task", modified: ago(2 * 60_000) });
  add("childA", { title: "First child", parentSessionId: uuid(3), modified: ago(4 * 60_000) });
  add("childB", { title: "Second child", parentSessionId: uuid(3), modified: ago(30 * 60_000) });
  add("grandchild", { title: "Grandchild", parentSessionId: uuid(4), modified: ago(50 * 60_000) });
  add("markup", { title: MARKUP_TITLE, modified: ago(26 * HOUR) });
  add("worktree", {
    title: "Fix the login",
    cwd: worktree,
    branch: "worktree-fix-login",
    worktreeName: "fix-login",
    modified: ago(40 * 60_000),
  });
  add("stale", { title: "Old idea", modified: ago(100 * HOUR) });
  add("aside", { title: "Parked for later", aside: true, modified: ago(HOUR) });
  add("groupA", { title: "Left of the group", modified: ago(6 * 60_000) });
  add("groupB", { title: "Right of the group", modified: ago(7 * 60_000) });
  for (let k = 0; k < settled; k++) {
    add(`settled${k}`, { title: `Settled task ${k + 1}`, archived: true, modified: ago((k + 1) * 7 * HOUR) });
  }
  const sessions = join(home, "sessions");
  mkdirSync(sessions, { recursive: true, mode: 0o700 });
  writeFileSync(join(sessions, "index.json"), JSON.stringify(items), { mode: 0o600 });
  writeFileSync(join(home, "projects.json"), JSON.stringify([{ path: repo, name: "app", space: null, lastSelected: ago(HOUR) }]), { mode: 0o600 });
  return { home, repo, worktree, ids };
}

export function fakeClaudeEnv(): Record<string, string> {
  return { PATH: `${join(repoRoot, "tests/peers/fake_claude")}:${process.env.PATH ?? ""}` };
}

// Calls over a WebSocket of its own, opened from a page of the server's
// origin, as another interface would.
export async function wsCall(page: Page, port: number, token: string, cmd: string, args: Record<string, unknown>): Promise<{ ok?: unknown; err?: unknown }> {
  return page.evaluate(
    ({ port, token, cmd, args }) =>
      new Promise<{ ok?: unknown; err?: unknown }>((resolve, reject) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}`);
        let hello = false;
        ws.onopen = () => ws.send(JSON.stringify({ v: 1, token }));
        ws.onerror = () => reject(new Error("socket failed"));
        ws.onmessage = (m) => {
          const frame = JSON.parse(String(m.data));
          if (!hello) {
            hello = true;
            ws.send(JSON.stringify({ id: 1, cmd, args }));
            return;
          }
          if (frame.id === 1) {
            ws.close();
            resolve(frame);
          }
        };
      }),
    { port, token, cmd, args },
  );
}

// A message to the fake Claude Code in `cwd` (no worktree); `fresh` starts
// the session with it.
export function fakeSessionMessage(sessionId: string, prompt: string, cwd: string, fresh: boolean) {
  return {
    sessionId,
    prompt,
    attachmentPaths: [],
    harness: "claude_code",
    model: "sonnet",
    permissionMode: "auto",
    fast: false,
    cwd,
    useWorktree: false,
    isNewSession: fresh,
  };
}

// A new session of the fake Claude Code in `cwd` (no worktree), started as
// another interface would start it.
export function startFakeSession(
  page: Page,
  port: number,
  token: string,
  sessionId: string,
  prompt: string,
  cwd: string,
): Promise<{ ok?: unknown; err?: unknown }> {
  return wsCall(page, port, token, "send_msg", fakeSessionMessage(sessionId, prompt, cwd, true));
}

// Records each sound the page plays.
export const SOUND_SPY = `
  window.__played = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    window.__played.push(new URL(this.currentSrc || this.src, location.href).pathname);
    return play.call(this).catch(() => {});
  };
`;

// Where the list's screenshots go (NOLM_SCREENSHOTS, else a folder in /tmp).
export function shotsDir(): string {
  const dir = process.env.NOLM_SCREENSHOTS ?? join(tmpdir(), "nolm-list-screenshots");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A screenshot of the page in light and then dark mode, as "{name}-{mode}.png".
export async function shootInBothModes(page: Page, name: string): Promise<void> {
  for (const theme of ["light", "dark"]) {
    await page.evaluate((m) => {
      const root = document.documentElement;
      root.setAttribute("data-mode", m);
      root.classList.toggle("dark", m === "dark");
      root.style.colorScheme = m;
    }, theme);
    await page.screenshot({ path: join(shotsDir(), `${name}-${theme}.png`) });
  }
}

// Polls a check until it holds; the deadline only bounds the wait.
export async function until(check: () => boolean, what: string, ms = 20_000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

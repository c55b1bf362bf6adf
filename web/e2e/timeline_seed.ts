// Recorded session logs for the timeline's cases that the fake agent does
// not produce, seeded into a data directory beside web-list's sessions.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Log } from "../src/session/fixtures";
import { seedHome, sessionItem, type Seeded } from "./list_seed";

export interface TimelineSeed extends Seeded {
  cases: string;
  long: string;
}

export const CASES_ID = "0190f0b0-0000-7000-8000-000000000001";
export const LONG_ID = "0190f0b0-0000-7000-8000-000000000002";

export function casesLog(repo: string): Log {
  const log = new Log(CASES_ID);
  // 1. three tool names: collapsed to "3 tool calls"
  log.user("Look at the project");
  log.tool("Read", { file_path: `${repo}/README.md` }, "app\n", { toolType: "file_read" });
  log.tool("Grep", { pattern: "TODO", path: repo }, "no matches", { toolType: "search" });
  log.tool("Bash", { command: "git status" }, "On branch main", { toolType: "shell" });
  log.text("The project is a small app.");
  log.done("The project is a small app.");
  // 2. three Read calls on three files
  log.user("Read the sources");
  for (const f of ["a.ts", "b.ts", "c.ts"]) log.tool("Read", { file_path: `${repo}/src/${f}` }, "x", { toolType: "file_read" });
  log.text("Read them.");
  log.done("Read them.");
  // 3. a call still open when the next prompt came
  log.user("Run the server");
  log.tool("Bash", { command: "npm run serve" }, null, { toolType: "shell" });
  // 4. a failed turn whose text is its error
  log.user("Try again");
  log.text("API Error: 529 overloaded");
  log.done("API Error: 529 overloaded", "error");
  // 5. the fixed rows
  log.user("Keep going");
  log.add({ type: "permission_denied", toolName: "Write", toolUseId: "toolu_1", message: "Not allowed to write outside the worktree\nsecond line" });
  log.add({ type: "permission_denied", toolName: "Bash", toolUseId: "toolu_2", message: "The user denied this tool" });
  log.add({ type: "rate_limited", resetsAt: null, usingOverage: false, overageDisabledReason: "org_level_disabled" });
  log.add({ type: "context_compacted", preTokens: 120000, postTokens: 18000 });
  log.text("Continuing after the pause.");
  log.done("Continuing after the pause.");
  // 6. a relayed message, a merge card and an issue card
  log.user('[message from the Nolm session "Fix the login" (0190f0a0-0000-7000-8000-000000000008)]\n\nPlease review my branch.', {
    from: { sessionId: "0190f0a0-0000-7000-8000-000000000008", title: "Fix the login" },
  });
  log.add({
    type: "merge_card",
    taskId: "0190f0a0-0000-7000-8000-000000000008",
    title: "Fix the login",
    branch: "worktree-fix-login",
    number: 12,
    url: "https://github.com/o/app/pull/12",
    repo: "o/app",
    projectPath: repo,
    machine: null,
  });
  log.add({
    type: "issue_card",
    repo: "o/app",
    issues: [
      { number: 7, title: "Login fails on Safari", url: "https://github.com/o/app/issues/7", closed: false, labels: [{ name: "bug", color: "d73a4a" }] },
      { number: 3, title: "Old crash", url: "https://github.com/o/app/issues/3", closed: true, labels: [] },
    ],
  });
  log.text("Reviewed: looks good.");
  log.done("Reviewed: looks good.");
  // 7. a subagent run and the Markdown mend's texts
  log.user("Explore and report");
  const spawn = log.tool("Task", { description: "Explore the tests", prompt: "Find every test file", model: "claude-haiku-4-5" }, "Found 3 files", {
    toolType: "subagent_spawn",
  });
  const sub = { subagent: { id: spawn.payload.callId as string, label: "Explore" } };
  log.add({ type: "subagent_started", agentId: "agent-7", label: "Explore", description: "Explore the tests" }, sub);
  log.add({ type: "subagent_completed", agentId: "agent-7", status: "completed" }, sub);
  log.text(HOSTILE.join("\n\n"));
  log.done(null);
  return log;
}

// The four texts of the Markdown mend: none may run, frame or navigate.
export const HOSTILE = [
  "Done <script>window.__pwned = 1</script> here",
  '<img src="x" onerror="window.__pwned = 2">',
  "[click me](javascript:window.__pwned=3)",
  '<iframe src="https://example.com/"></iframe>',
];

export function longLog(turns: number): Log {
  const log = new Log(LONG_ID);
  for (let n = 1; n <= turns; n++) {
    log.user(`Question number ${n}`);
    log.tool("Read", { file_path: `/repo/src/file${n}.ts` }, "x", { toolType: "file_read" });
    log.text(`Answer number ${n}: ${"words ".repeat((n % 7) * 8)}`);
    log.done(`Answer number ${n}: ${"words ".repeat((n % 7) * 8)}`);
  }
  return log;
}

export function seedTimelines(longTurns = 100): TimelineSeed {
  const seeded = seedHome();
  const sessions = join(seeded.home, "sessions");
  const index = JSON.parse(readFileSync(join(sessions, "index.json"), "utf8")) as unknown[];
  const recent = new Date(Date.now() - 60_000).toISOString();
  index.push(sessionItem(CASES_ID, seeded.repo, { title: "Recorded cases", modified: recent }));
  index.push(sessionItem(LONG_ID, seeded.repo, { title: "Long history", modified: new Date(Date.now() - 90_000).toISOString() }));
  writeFileSync(join(sessions, "index.json"), JSON.stringify(index), { mode: 0o600 });
  writeFileSync(join(sessions, `${CASES_ID}.jsonl`), casesLog(seeded.repo).lines(), { mode: 0o600 });
  writeFileSync(join(sessions, `${LONG_ID}.jsonl`), longLog(longTurns).lines(), { mode: 0o600 });
  return { ...seeded, cases: CASES_ID, long: LONG_ID };
}

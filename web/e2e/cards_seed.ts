// What the card tests need: the scripted model API on loopback, the real
// Claude Code's environment, and session logs seeded with events the fake
// agents never send.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { repoRoot } from "./harness";
import { git, sessionItem } from "./list_seed";

export const claudeBin = join(repoRoot, "tests/peers/agents/node_modules/.bin");

export interface FakeModel {
  port: number;
  log: string;
  stop: () => void;
}

export async function startFakeModel(dir: string, script: unknown[]): Promise<FakeModel> {
  const scriptPath = join(dir, "script.json");
  const log = join(dir, "requests.jsonl");
  writeFileSync(scriptPath, JSON.stringify(script));
  const child: ChildProcess = spawn(
    "setpriv",
    ["--pdeathsig", "SIGKILL", "python3", join(repoRoot, "tests/peers/fake_anthropic/fake_anthropic.py"), "--script", scriptPath, "--log", log],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  const port = await new Promise<number>((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the fake model did not start: ${out}`)), 10_000);
    const read = (chunk: Buffer) => {
      out += chunk.toString();
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout!.on("data", read);
    child.stderr!.on("data", read);
    child.once("exit", (code) => reject(new Error(`the fake model ended with ${code}: ${out}`)));
  });
  return { port, log, stop: () => child.kill("SIGKILL") };
}

// The server's environment for the real Claude Code against the fake model.
export function claudeEnv(scratch: string, modelPort: number): Record<string, string> {
  for (const d of ["home", "tmp"]) mkdirSync(join(scratch, d), { recursive: true });
  return {
    PATH: `${claudeBin}:${process.env.PATH ?? ""}`,
    HOME: join(scratch, "home"),
    TMPDIR: join(scratch, "tmp"),
    CLAUDE_CONFIG_DIR: join(scratch, "home", ".claude"),
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${modelPort}`,
    ANTHROPIC_API_KEY: "sk-fake",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_TELEMETRY: "1",
    CLAUDE_CODE_MAX_RETRIES: "0",
  };
}

// Sessions whose logs hold the given payloads, one event each, in order.
export function seedSessions(home: string, cwd: string, sessions: { id: string; title: string; payloads: Record<string, unknown>[] }[]) {
  const dir = join(home, "sessions");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const items = sessions.map((s, n) => sessionItem(s.id, cwd, { title: s.title, modified: new Date(Date.now() - (n + 1) * 60_000).toISOString() }));
  writeFileSync(join(dir, "index.json"), JSON.stringify(items), { mode: 0o600 });
  for (const s of sessions) {
    const lines = s.payloads.map((payload, i) =>
      JSON.stringify({
        id: `0190f0a1-0000-7000-8000-${String(i + 1).padStart(6, "0")}${s.id.slice(-6)}`,
        sessionId: s.id,
        harness: "claude_code",
        seq: i + 1,
        ts: new Date(Date.now() - 120_000 + i * 1000).toISOString(),
        turnId: null,
        subagent: null,
        payload,
      }),
    );
    writeFileSync(join(dir, `${s.id}.jsonl`), lines.join("\n") + "\n", { mode: 0o600 });
  }
  writeFileSync(join(home, "projects.json"), JSON.stringify([{ path: cwd, name: "app", space: null, lastSelected: new Date().toISOString() }]), {
    mode: 0o600,
  });
}

// A repository with one committed "notes.txt" ("first line"), the file the
// scripted writes change.
export function notesRepo(home: string): string {
  const repo = join(home, "work", "repo");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "notes.txt"), "first line\n");
  git(repo, "add", ".");
  git(repo, "commit", "-q", "-m", "first");
  return repo;
}

// This machine's agent updates: checked 30 s after start and every 6 hours,
// run by the user or by themselves when automatic updates are on, and the
// notice each state gives above the composer.
import { useSyncExternalStore } from "react";
import { call, errorText, isUnknownCommand, LOCAL, serverOf } from "../bridge";
import { PREFS, prefStore } from "../prefs";
import { sessionStore } from "../sessions";
import { enabledHarnesses, harnessLabel } from "../composer/tables";

export interface AgentUpdate {
  harness: string;
  label?: string;
  current?: string;
  latest: string;
}

export const FIRST_CHECK_MS = 30_000;
export const CHECK_EVERY_MS = 21_600_000;
export const DONE_SHOWN_MS = 4_000;
export const SAME_VERSION = "the version did not change";

// Their update would pull the program out from under a working session.
const IDLE_TO_UPDATE = new Set(["pi", "fx", "opencode"]);

export interface UpdateDeps {
  call: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  auto: () => boolean;
  enabled: () => string[];
  // A session of that agent works on this machine.
  working: (harness: string) => boolean;
  // After an update ends: the model lists are read again.
  finished: () => void;
  log: (line: string) => void;
  setTimeout: (fn: () => void, ms: number) => unknown;
  setInterval: (fn: () => void, ms: number) => unknown;
}

export interface UpdateState {
  updates: AgentUpdate[];
  running: string | null;
  done: string | null;
  failed: Record<string, string>;
}

export class AgentUpdates {
  private state: UpdateState = { updates: [], running: null, done: null, failed: {} };
  // Moves at every start and end of an update: a check begun before is stale.
  private epoch = 0;
  private tried = new Set<string>();
  private started = false;
  private listeners = new Set<() => void>();

  constructor(private readonly deps: UpdateDeps) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };
  get = () => this.state;
  private set(patch: Partial<UpdateState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  start() {
    if (this.started) return;
    this.started = true;
    this.deps.setTimeout(() => {
      void this.check();
      this.deps.setInterval(() => void this.check(), CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
  }

  pending(harness: string): AgentUpdate | null {
    return this.state.updates.find((u) => u.harness === harness) ?? null;
  }

  // Waits while a session of an agent that must be idle works.
  blocked(harness: string): boolean {
    return IDLE_TO_UPDATE.has(harness) && this.deps.working(harness);
  }

  async check(): Promise<void> {
    const epoch = this.epoch;
    let answer: unknown;
    try {
      answer = await this.deps.call("check_agent_updates", {});
    } catch (err) {
      if (!isUnknownCommand(err)) this.deps.log(`[agent updates] could not check: ${errorText(err)}`);
      return;
    }
    if (this.state.running !== null || epoch !== this.epoch || !Array.isArray(answer)) return;
    const covered = new Map<string, AgentUpdate | null>();
    for (const entry of answer as { harness: string; update?: AgentUpdate | null }[]) covered.set(entry.harness, entry.update ?? null);
    const kept = this.state.updates.filter((u) => !covered.has(u.harness));
    const fresh = [...covered.values()].filter((u): u is AgentUpdate => u !== null);
    this.set({ updates: [...kept, ...fresh] });
    this.runAutomatic();
  }

  async updateAgent(harness: string): Promise<void> {
    if (this.state.running !== null) return;
    const { [harness]: _, ...failed } = this.state.failed;
    this.epoch++;
    this.set({ running: harness, failed, done: this.state.done === harness ? null : this.state.done });
    try {
      const left = (await this.deps.call("update_agent", { harness })) as AgentUpdate | null;
      if (left) {
        const updates = this.state.updates.some((u) => u.harness === harness)
          ? this.state.updates.map((u) => (u.harness === harness ? left : u))
          : [...this.state.updates, left];
        this.set({ updates, failed: { ...this.state.failed, [harness]: SAME_VERSION } });
      } else {
        this.set({ updates: this.state.updates.filter((u) => u.harness !== harness), done: harness });
        this.deps.setTimeout(() => this.state.done === harness && this.set({ done: null }), DONE_SHOWN_MS);
      }
    } catch (err) {
      this.set({ failed: { ...this.state.failed, [harness]: errorText(err) } });
    }
    this.epoch++;
    this.set({ running: null });
    this.deps.finished();
    await this.check();
  }

  async updateInTerminal(harness: string): Promise<void> {
    try {
      await this.deps.call("update_agent_in_terminal", { harness });
    } catch (err) {
      this.set({ failed: { ...this.state.failed, [harness]: errorText(err) } });
    }
  }

  // The first pending update of an agent that is on, once per version.
  runAutomatic() {
    if (!this.deps.auto() || this.state.running !== null) return;
    const enabled = this.deps.enabled();
    const next = this.state.updates.find((u) => enabled.includes(u.harness) && !this.tried.has(`${u.harness}@${u.latest}`) && !this.blocked(u.harness));
    if (!next) return;
    this.tried.add(`${next.harness}@${next.latest}`);
    void this.updateAgent(next.harness);
  }
}

export type UpdateNotice =
  | { kind: "done"; text: string }
  | { kind: "failed"; text: string; error: string }
  | { kind: "running"; text: string }
  | { kind: "available"; text: string; running: boolean; disabled: boolean; title: string | null };

// What the new task's composer shows for the chosen agent's update.
export function updateNotice(state: UpdateState, harness: string, auto: boolean, blocked: boolean): UpdateNotice | null {
  const label = harnessLabel(harness);
  if (state.done === harness) return { kind: "done", text: "Updated" };
  const failure = state.failed[harness];
  if (failure !== undefined) return { kind: "failed", text: `${label} update failed: ${failure}`, error: failure };
  if (auto) return state.running === harness ? { kind: "running", text: `Updating ${label}…` } : null;
  if (!state.updates.some((u) => u.harness === harness)) return null;
  return {
    kind: "available",
    text: `${label} update available`,
    running: state.running === harness,
    disabled: state.running !== null || blocked,
    title: blocked ? `Waiting for the running ${label} turn to finish.` : null,
  };
}

// The `agent.update` shortcut works only while the Update button would.
export function updateShortcutLive(notice: UpdateNotice | null): boolean {
  return notice?.kind === "available" && !notice.disabled;
}

function workingOnThisMachine(harness: string): boolean {
  for (const list of sessionStore.listStore.items.values()) {
    for (const item of list) {
      if (item.harness !== harness || serverOf(item.cwd ?? "") !== LOCAL) continue;
      if (sessionStore.statusOf(item) === "in_progress") return true;
    }
  }
  return false;
}

let finishedHook: () => void = () => {};
// The composer's model lists register here, so this module needs none of them.
export function onUpdateFinished(fn: () => void) {
  finishedHook = fn;
}

export const agentUpdates = new AgentUpdates({
  call: (cmd, args) => call(cmd, args, LOCAL),
  auto: () => prefStore(PREFS.autoUpdateAgents).get(),
  enabled: () => enabledHarnesses(prefStore(PREFS.disabledAgents).get()),
  working: workingOnThisMachine,
  finished: () => finishedHook(),
  log: (line) => console.warn(line),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  setInterval: (fn, ms) => setInterval(fn, ms),
});

// Automatic updates also move when a session stops or the switch turns on.
export function startAgentUpdates() {
  agentUpdates.start();
  sessionStore.subscribe(() => agentUpdates.runAutomatic());
  prefStore(PREFS.autoUpdateAgents).subscribe(() => agentUpdates.runAutomatic());
}

export function useAgentUpdates(): UpdateState {
  return useSyncExternalStore(agentUpdates.subscribe, agentUpdates.get, agentUpdates.get);
}

// Which agents are usable, per machine: read on first use, again on each
// `live_state` of that machine, and rechecked on focus for the missing ones.
// The composer's agent row, the notices and the Agents tab all read this.
import { useEffect, useSyncExternalStore } from "react";
import { call, errorText, listen, LOCAL } from "../bridge";
import { PREFS, prefStore } from "../prefs";
import { enabledHarnesses, setHarnessEnabled } from "../composer/tables";

export interface AvailabilityEntry {
  harness: string;
  available: boolean;
  label?: string;
  reason?: string;
  installCommand?: string | null;
  docsUrl?: string | null;
  loginCommand?: string;
  loginHint?: string | null;
}

// Between two rechecks of one machine's missing agents.
export const RECHECK_MS = 15_000;

type Call = (cmd: string, args: Record<string, unknown>, server?: string) => Promise<unknown>;

export class AvailabilityStore {
  private entries = new Map<string, AvailabilityEntry[]>();
  private reading = new Set<string>();
  private rechecked = new Map<string, number>();
  private version = 0;
  private listeners = new Set<() => void>();

  constructor(
    private readonly invoke: Call,
    private readonly now: () => number = Date.now,
  ) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };
  getVersion = () => this.version;
  private changed() {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  // The entries, read on first use; null until the first answer.
  availability(machine: string = LOCAL): AvailabilityEntry[] | null {
    if (!this.entries.has(machine)) void this.refresh(machine);
    return this.entries.get(machine) ?? null;
  }

  known(machine: string): boolean {
    return this.entries.has(machine);
  }

  // One read at a time per machine; a failure keeps what was known.
  async refresh(machine: string = LOCAL): Promise<void> {
    if (this.reading.has(machine)) return;
    this.reading.add(machine);
    try {
      const list = await this.invoke("agent_availability", {}, machine);
      this.entries.set(machine, Array.isArray(list) ? (list as AvailabilityEntry[]) : []);
      this.changed();
    } catch (err) {
      console.warn(`[agents] could not read availability: ${errorText(err)}`);
    } finally {
      this.reading.delete(machine);
    }
  }

  // The entry when that agent is not usable there.
  unavailable(harness: string, machine: string = LOCAL): AvailabilityEntry | null {
    const entry = this.availability(machine)?.find((a) => a.harness === harness);
    return entry && !entry.available ? entry : null;
  }

  onLiveState(machine: string) {
    if (this.entries.has(machine)) void this.refresh(machine);
  }

  // Each known machine with missing agents, at most once per RECHECK_MS.
  async recheckMissing(): Promise<void> {
    const work: Promise<void>[] = [];
    for (const [machine, list] of this.entries) {
      const missing = list.filter((a) => !a.available);
      if (missing.length === 0) continue;
      const last = this.rechecked.get(machine);
      if (last !== undefined && this.now() - last < RECHECK_MS) continue;
      this.rechecked.set(machine, this.now());
      work.push(
        Promise.all(missing.map((a) => this.invoke("recheck_agent", { harness: a.harness }, machine).catch(() => false))).then(() => this.refresh(machine)),
      );
    }
    await Promise.all(work);
  }
}

export const availabilityStore = new AvailabilityStore((cmd, args, server) => call(cmd, args, server));

let watching = false;
function watch() {
  if (watching || typeof window === "undefined") return;
  watching = true;
  void listen("live_state", (e) => availabilityStore.onLiveState(e.server ?? LOCAL));
  window.addEventListener("focus", () => void availabilityStore.recheckMissing());
}

export function useAvailability(machine: string = LOCAL): AvailabilityEntry[] | null {
  useSyncExternalStore(availabilityStore.subscribe, availabilityStore.getVersion);
  useEffect(watch, []);
  return availabilityStore.availability(machine);
}

export function refreshAvailability(machine: string = LOCAL): Promise<void> {
  watch();
  return availabilityStore.refresh(machine);
}

export function enabledAgents(): string[] {
  return enabledHarnesses(prefStore(PREFS.disabledAgents).get());
}

// Refused (false) when it would hide the last agent shown.
export function setAgentEnabled(harness: string, on: boolean): boolean {
  const store = prefStore(PREFS.disabledAgents);
  const next = setHarnessEnabled(store.get(), harness, on);
  if (next === null) return false;
  store.set(next);
  return true;
}

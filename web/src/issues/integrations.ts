// Which issue trackers this machine is connected to: read once per window
// for the composer's hints, and again whenever the issues view opens or a
// connection changes.
import { useEffect, useSyncExternalStore } from "react";
import { call, LOCAL } from "../bridge";

export interface Integrations {
  linear: boolean;
  github: boolean;
  known: boolean;
}

let state: Integrations = { linear: false, github: false, known: false };
let asked = false;
const listeners = new Set<() => void>();

function set(next: Integrations) {
  state = next;
  for (const fn of [...listeners]) fn();
}

// An answer of `get_integrations` (or of a connect, which answers the same).
export function takeIntegrations(answer: unknown) {
  const r = (answer ?? {}) as { linear?: unknown; github?: unknown };
  set({ linear: !!r.linear, github: !!r.github, known: true });
}

export function readIntegrations() {
  asked = true;
  call("get_integrations", {}, LOCAL).then(takeIntegrations, () => set({ ...state, known: true }));
}

const subscribe = (fn: () => void) => {
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
};
const get = () => state;

export function useIntegrations(): Integrations {
  useEffect(() => {
    if (!asked) readIntegrations();
  }, []);
  return useSyncExternalStore(subscribe, get, get);
}

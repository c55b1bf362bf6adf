// Which turn asks the user to log in again: the last completed turn of a
// session, when it failed authentication and has not been handled here.
import type { AgentEvent } from "../store/types";

export function authFailedTurn(events: readonly AgentEvent[]): string | null {
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (e.subagent || e.payload.type !== "turn_completed") continue;
    return e.payload.authFailed === true ? e.id : null;
  }
  return null;
}

const handled = new Set<string>();
export function loginHandled(turn: string): boolean {
  return handled.has(turn);
}
export function handleLogin(turn: string) {
  handled.add(turn);
}

export function loginPlace(mac: boolean): string {
  return mac ? "Terminal" : "a terminal";
}

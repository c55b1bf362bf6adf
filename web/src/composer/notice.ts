// The latest fast-mode notice of the session's current turn, shown under the
// "Fast mode" switch while it is on.

import type { AgentEvent } from "../store/types";

export function fastModeNotice(events: AgentEvent[]): string | null {
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (e.subagent) continue;
    const type = e.payload.type;
    if (type === "fast_mode_notice" && typeof e.payload.text === "string") return e.payload.text;
    // The turn began here: older notices belong to earlier turns.
    if (type === "turn_started" || (type === "user_message" && !e.payload.queued)) return null;
  }
  return null;
}

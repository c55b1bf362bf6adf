// Recorded-log builders: the unit tests, the seeded e2e sessions and the
// benchmark write their events with these.
import type { AgentEvent } from "../store/types";

export class Log {
  events: AgentEvent[] = [];
  private seq = 0;
  private calls = 0;
  constructor(
    public sessionId: string,
    public harness = "claude_code",
    private start = Date.parse("2026-12-19T10:00:00.000Z"),
  ) {}

  add(payload: { type: string; [key: string]: unknown }, extra: Partial<AgentEvent> = {}): AgentEvent {
    this.seq++;
    const e: AgentEvent = {
      id: `${this.sessionId.slice(0, 8)}-e${this.seq}`,
      sessionId: this.sessionId,
      harness: this.harness,
      seq: this.seq,
      ts: new Date(this.start + this.seq * 1000).toISOString(),
      turnId: null,
      subagent: null,
      payload,
      ...extra,
    };
    this.events.push(e);
    return e;
  }

  user(text: string, more: Record<string, unknown> = {}) {
    return this.add({ type: "user_message", text, images: [], ...more });
  }
  text(text: string) {
    return this.add({ type: "assistant_text", text });
  }
  // A call and its result (none when `result` is null).
  tool(name: string, input: Record<string, unknown>, result: string | null = "ok", more: Record<string, unknown> = {}) {
    const callId = `call_${this.sessionId.slice(0, 4)}_${++this.calls}`;
    const started = this.add({ type: "tool_call_started", callId, name, toolType: "other", input, ...more });
    if (result !== null) {
      this.add({ type: "tool_call_completed", callId, result: { text: result, isError: false } });
    }
    return started;
  }
  done(finalText: string | null = null, status = "success") {
    return this.add({ type: "turn_completed", status, stopReason: status === "error" ? "error" : "end_turn", finalText });
  }

  lines(): string {
    return this.events.map((e) => JSON.stringify(e)).join("\n") + "\n";
  }
}

import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../store/types";
import { workingLabel } from "./working";

let seq = 0;
function ev(payload: Record<string, unknown>, subagent?: { id: string; label: string }): AgentEvent {
  seq += 1;
  return {
    id: `e${seq}`,
    sessionId: "s",
    harness: "claude_code",
    seq,
    ts: "2027-01-01T00:00:00.000Z",
    turnId: null,
    subagent: subagent ?? null,
    payload,
  } as AgentEvent;
}
const started = (callId: string, name: string, input: Record<string, unknown>) => ev({ type: "tool_call_started", callId, name, input });
const completed = (callId: string) => ev({ type: "tool_call_completed", callId, result: { text: "", isError: false } });

describe("the working line of a bot chat", () => {
  it.each<[string, Parameters<typeof workingLabel>[0], AgentEvent[], string]>([
    [
      "the streamed tool: its present verb, target and added lines",
      { index: 0, type: "tool_use", name: "Write", text: '{"file_path":"notes.md","content":"a\\nb\\nc' },
      [],
      "Writing notes.md +3",
    ],
    [
      "the latest call still open",
      undefined,
      [started("c1", "Read", { file_path: "a.txt" }), completed("c1"), started("c2", "Grep", { pattern: "todo" })],
      "Searching todo",
    ],
    ["no open call, thinking", { index: 0, type: "thinking", text: "hmm" }, [started("c1", "Read", { file_path: "a.txt" }), completed("c1")], "Thinking"],
    ["an open call comes before thinking", { index: 0, type: "thinking", text: "hmm" }, [started("c1", "Read", { file_path: "a.txt" })], "Reading a.txt"],
    [
      "a subagent's open call is not the chat's",
      undefined,
      [started("c3", "Read", { file_path: "b.txt" })].map((e) => ({ ...e, subagent: { id: "x", label: "x" } })),
      "Working",
    ],
    ["nothing at all", undefined, [], "Working"],
  ])("%s", (_, stream, events, label) => {
    expect(workingLabel(stream, events)).toBe(label);
  });
});

// The working line of a running bot chat whose current block is not text.
import { partialAddedLines, partialField } from "../session/LiveBlock";
import { callTarget, toolWords, type Input } from "../session/tools";
import type { StreamedBlock } from "../store/transcriptStore";
import type { AgentEvent } from "../store/types";

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const TARGET_FIELDS = ["file_path", "path", "pattern", "command", "query", "url", "description"];

// The tool being streamed, else the latest call still open, else
// "Thinking" while the agent thinks, else "Working".
export function workingLabel(stream: StreamedBlock | undefined, events: AgentEvent[]): string {
  if (stream?.type === "tool_use") {
    const added = partialAddedLines(stream.text);
    return [toolWords(stream.name ?? "").present, partialField(stream.text, TARGET_FIELDS), added > 0 ? `+${added}` : undefined].filter(Boolean).join(" ");
  }
  const done = new Set<string>();
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (e.subagent) continue;
    const p = e.payload;
    const id = str(p.callId);
    if (p.type === "tool_call_completed" && id) done.add(id);
    if (p.type !== "tool_call_started" || (id && done.has(id))) continue;
    const name = str(p.name) ?? "";
    const input = (p.input && typeof p.input === "object" ? p.input : {}) as Input;
    const target = callTarget(name, input, str(p.title), str(p.toolType));
    return [toolWords(name, input).present, target?.text].filter(Boolean).join(" ");
  }
  return stream?.type === "thinking" ? "Thinking" : "Working";
}

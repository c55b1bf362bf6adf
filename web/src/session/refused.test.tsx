import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Log } from "./fixtures";
import { RowCtx, ToolCallRow } from "./rows";
import { buildModel } from "./turns";

const text = (html: string) =>
  html
    .replace(/<[^>]+>/g, " ")
    .replace(/\s+/g, " ")
    .trim();

// A write whose permission was refused wrote nothing: the row says so and
// counts no lines; an allowed one and a failed one read as before.
describe("a call's row after its permission", () => {
  it.each([
    ["deny", "refused", "Refused Write app/two.txt", false],
    ["allow", "ok", "Wrote app/two.txt +1", false],
    ["allow", "disk full", "Wrote app/two.txt +1 !", true],
  ])("decided %s, answered %s, reads %s", (behavior, answer, expected, failed) => {
    const log = new Log("s1");
    const call = log.add({
      type: "tool_call_started",
      callId: "toolu_2",
      name: "Write",
      toolType: "other",
      input: { file_path: "/w/app/two.txt", content: "two\n" },
    });
    log.add({ type: "permission_requested", requestId: "r1", toolUseId: "toolu_2", toolName: "Write", input: {}, options: [] });
    log.add({ type: "permission_decided", requestId: "r1", toolUseId: "toolu_2", behavior, label: behavior === "deny" ? "Deny" : "Allow once" });
    const isError = answer !== "ok";
    log.add({
      type: "tool_call_completed",
      callId: "toolu_2",
      result: { text: answer === "refused" ? "The user doesn't want to proceed with this tool use." : answer, isError },
    });
    const model = buildModel(log.events, { busy: false, liveTasks: new Set() });
    const html = renderToStaticMarkup(
      <RowCtx.Provider value={{ model, sessionId: "s1", settled: false, openTask: () => {}, promptsAfter: () => 0, loadCall: () => {} }}>
        <ToolCallRow e={call} />
      </RowCtx.Provider>,
    );
    expect(text(html).replace(/^▸ /, "")).toBe(expected);
    expect(html.includes('aria-label="failed"')).toBe(failed);
  });
});

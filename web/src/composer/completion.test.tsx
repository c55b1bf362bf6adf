import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { Bot } from "../bots/bots";
import { useCompletion } from "./Completion";
import { wordToken } from "./text";

const bots: Bot[] = [
  { id: "0190a000-0000-7000-8000-000000000001", name: "Helper & Co", path: "/h/bots/helper" },
  { id: "0190a000-0000-7000-8000-000000000002", name: "Reviewer", path: "/h/bots/reviewer" },
];

// What "@" offers for the text, the caret at its end.
function atMenu(text: string, botChat: boolean): { kind: string | null; rows: string[]; picked: string | null } {
  let out = { kind: null as string | null, rows: [] as string[], picked: null as string | null };
  function Probe() {
    const c = useCompletion({ text, caret: text.length, cwd: "/h/p", harness: "claude_code", tasks: [], dismissed: null, botChat, bots });
    out = { kind: c.kind, rows: c.rows.map((r) => r.label), picked: c.rows[0]?.apply().text ?? null };
    return null;
  }
  renderToStaticMarkup(<Probe />);
  return out;
}

describe("the @ menu", () => {
  it("names bots in a bot chat, matched by name in any case, and inserts the bot's reference", () => {
    expect(wordToken("ask @he", 7, "@")).not.toBeNull();
    expect(atMenu("ask @", true)).toEqual({
      kind: "@",
      rows: ["Helper & Co", "Reviewer"],
      picked: "ask @Helper Co (0190a000-0000-7000-8000-000000000001) ",
    });
    expect(atMenu("ask @REV", true).rows).toEqual(["Reviewer"]);
    expect(atMenu("ask @zz", true).rows).toEqual([]);
  });

  it("searches files elsewhere", () => {
    const files = atMenu("ask @he", false);
    expect(files.kind).toBe("@");
    expect(files.rows).toEqual([]);
  });
});

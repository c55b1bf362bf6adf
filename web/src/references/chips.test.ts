import { describe, expect, it } from "vitest";
import { fieldPieces, hasChips } from "./chips";
import { hashToken, pickIssue } from "./hash";

const drawn = (text: string, titles = new Map<string, string>(), typing: number | null = null) =>
  fieldPieces(text, titles, typing)
    .map((p) => (p.chip ? `[${p.text}]` : p.text))
    .join("");

describe("reference chips in the field", () => {
  it.each([
    ["fix #acme/app#12 today", "fix [#acme/app#12] today"],
    ['("#ENG-4") and #ENG-5', '("[#ENG-4]") and [#ENG-5]'],
    // Not references: after a letter, or run on into more letters.
    ["a#ENG-4 and #ENG-4b", "a#ENG-4 and #ENG-4b"],
    ["", ""],
  ])("draws %j as %j", (text, want) => {
    expect(drawn(text)).toBe(want);
  });

  it("takes a picked reference's title into its chip while the title still follows", () => {
    const titles = new Map<string, string>();
    const typed = "see #log";
    const edit = pickIssue(typed, hashToken(typed, typed.length)!, "ENG-1", "Login fails", titles);
    expect(drawn(edit.text + "now", titles)).toBe("see [#ENG-1 Login fails] now");
    // The title edited away: the chip is the identifier alone.
    expect(drawn("see #ENG-1 Login is fine", titles)).toBe("see [#ENG-1] Login is fine");
    // Identifiers match whatever their case.
    expect(drawn("#eng-1 Login fails", titles)).toBe("[#eng-1 Login fails]");
  });

  it("leaves the token being typed alone, and the pieces keep the text whole", () => {
    const text = "#ENG-1 and #ENG-2";
    const pieces = fieldPieces(text, new Map(), text.indexOf("#ENG-2"));
    expect(pieces.map((p) => p.text).join("")).toBe(text);
    expect(pieces.filter((p) => p.chip).map((p) => p.chip)).toEqual(["ENG-1"]);
    expect(hasChips(fieldPieces("#ENG-2", new Map(), 0))).toBe(false);
  });
});

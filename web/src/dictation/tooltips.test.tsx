import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { keyedTitle, withKeys } from "../composer/keys";
import { DictationButton } from "./DictationButton";

describe("tooltips with their keys", () => {
  it.each([
    ["Dictate", "Ctrl+D", "Dictate (Ctrl+D)"],
    ["Dictate", "", "Dictate"],
    ["Stop and transcribe", "", "Stop and transcribe"],
  ])("%s with keys %j reads %j", (label, keys, shown) => {
    expect(withKeys(label, keys)).toBe(shown);
  });

  it("name no brackets for a shortcut left unbound", () => {
    // "dictate" has no chord outside the desktop window.
    expect(keyedTitle("Dictate", "dictate")).toBe("Dictate");
    const html = renderToStaticMarkup(createElement(DictationButton));
    expect(html).toContain('title="Dictate"');
    expect(html).not.toContain("()");
  });
});

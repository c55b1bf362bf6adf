import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { useShortcutLabel } from "../shortcuts/hooks";
import { DocsPanel, linkTarget } from "./DocsPanel";
import { docs } from "./docs";

function Keys() {
  return createElement("span", null, useShortcutLabel("subtab.prev", "subtab.next"));
}
const keys = () => renderToStaticMarkup(createElement(Keys)).replace(/^<span>|<\/span>$/g, "");
const tabsTitle = (scope: string) =>
  /class="doc-tabs"[^>]*?title="([^"]*)"/.exec(renderToStaticMarkup(createElement(DocsPanel, { sessionId: scope })))?.[1] ?? null;

describe("the docs panel's tabs", () => {
  it("show the keys that switch them, and only those, while several are read", () => {
    expect(keys()).not.toBe("");
    docs.feed("one", "/repo/a.md", "# A");
    expect(tabsTitle("one")).toBeNull();
    docs.feed("two", "/repo/a.md", "# A");
    docs.feed("two", "/repo/b.md", "# B");
    expect(tabsTitle("two")).toBe(keys());
    // a tab's own tooltip would hide the keys over the tabs
    expect(renderToStaticMarkup(createElement(DocsPanel, { sessionId: "two" }))).not.toMatch(/class="doc-tab"[^>]*title=/);
    docs.setMode("two", "/repo/b.md", "edit");
    expect(tabsTitle("two")).toBeNull();
  });
});

describe("a link in a document", () => {
  it.each<[string, string, string]>([
    ["beside it", "b.md", "/r/docs/b.md"],
    ["through .", "./b.md", "/r/docs/b.md"],
    ["up a folder", "../b.md", "/r/b.md"],
    ["down and back", "sub/../b.md", "/r/docs/b.md"],
    ["absolute", "/r/docs/../b.md", "/r/b.md"],
    ["home", "~/notes.md", "~/notes.md"],
  ])("%s", (_, link, target) => {
    expect(linkTarget(link, "/r/docs/a.md")).toBe(target);
  });

  it("keeps another machine's prefix", () => {
    expect(linkTarget("../b.md", "nolm://far/r/docs/a.md")).toBe("nolm://far/r/b.md");
  });
});

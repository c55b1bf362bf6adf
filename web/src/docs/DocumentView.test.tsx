import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { DocBanner } from "./DocumentView";
import type { Doc } from "./docStore";

const doc = (stale: boolean, saveError: string | null): Doc => ({
  path: "/repo/plan.md",
  mode: "edit",
  body: { kind: "ready", base: "old", draft: "new", stale, saving: false, saveError },
});
const draw = (d: Doc) => renderToStaticMarkup(createElement(DocBanner, { scope: "s", doc: d }));
const STALE = "This file changed on disk since you opened it.";

describe("the document banner", () => {
  it.each([
    ["a stale draft", doc(true, null), [STALE, "Discard my edits", "Overwrite"], ["disk full"]],
    ["a failed save", doc(false, "disk full"), ["disk full"], [STALE, "Overwrite"]],
    // A forced save that fails leaves the draft stale: its error still shows.
    ["a failed overwrite", doc(true, "disk full"), [STALE, "Discard my edits", "Overwrite", "disk full"], []],
    ["neither", doc(false, null), [], [STALE, "disk full"]],
  ])("for %s", (_, d, shown, hidden) => {
    const html = draw(d);
    for (const text of shown) expect(html).toContain(text);
    for (const text of hidden) expect(html).not.toContain(text);
  });
});

import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { IssuePanel } from "./IssuePanel";

describe("an issue card's buttons", () => {
  it("name the whole identifier, while the card shows the short one", () => {
    const cases = [
      { identifier: "acme/app#12", tracker: "github", shown: "#12" },
      { identifier: "ENG-7", tracker: "linear", shown: "ENG-7" },
    ];
    for (const c of cases) {
      const html = renderToStaticMarkup(
        createElement(IssuePanel, {
          issues: [{ identifier: c.identifier, id: "x", title: "Fix it", url: "https://example.invalid/i", tracker: c.tracker }],
          sessionId: "s1",
        }),
      );
      expect(html).toContain(`aria-label="Remove ${c.identifier}"`);
      expect(html).toContain(`title="Remove ${c.identifier} from this session"`);
      expect(html).toContain(`aria-label="Open ${c.identifier} in the browser"`);
      expect(html).toContain(`<span class="iss-id">${c.shown}</span>`);
    }
  });
});

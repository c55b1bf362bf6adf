import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../store/types";
import { UserBubble } from "./UserBubble";

const message = (text: string, issues: unknown[]): AgentEvent =>
  ({ id: "e1", seq: 1, payload: { type: "user_message", text, images: [], issues } }) as unknown as AgentEvent;

// An issue the message names is a link when it was sent with the message.
describe("an issue reference in a bubble", () => {
  it.each([
    [
      "#NOL-53",
      [{ tracker: "linear", id: "i1", identifier: "NOL-53", title: "t", url: "https://linear.app/x/issue/NOL-53" }],
      "https://linear.app/x/issue/NOL-53",
    ],
    [
      "#nol-53",
      [{ tracker: "linear", id: "i1", identifier: "NOL-53", title: "t", url: "https://linear.app/x/issue/NOL-53" }],
      "https://linear.app/x/issue/NOL-53",
    ],
    [
      "#12",
      [{ tracker: "github", id: "i2", identifier: "owner/repo#12", title: "t", url: "https://github.com/owner/repo/issues/12" }],
      "https://github.com/owner/repo/issues/12",
    ],
  ])("%s attached is linked", (text, issues, url) => {
    const html = renderToStaticMarkup(<UserBubble e={message(`see ${text}`, issues)} />);
    expect(html).toContain(`href="${url}"`);
  });

  it("is plain text when no issue of that key was sent", () => {
    const html = renderToStaticMarkup(
      <UserBubble e={message("see #NOL-54", [{ tracker: "linear", id: "i1", identifier: "NOL-53", title: "t", url: "https://linear.app/x/issue/NOL-53" }])} />,
    );
    expect(html).not.toContain("href=");
    expect(html).toContain('class="ub-issue"');
  });
});

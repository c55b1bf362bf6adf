import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../store/types";
import { botStore } from "../bots";
import { BotFace } from "../bots/BotFace";
import { seedAvatar } from "../botchat/face";
import { LOCAL } from "../bridge";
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

describe("references in a bubble", () => {
  it("draws a linked issue of the GitHub form, a task and a named link", () => {
    const task = "5d6e7f80-1234-4abc-8def-0123456789ab";
    const html = renderToStaticMarkup(
      <UserBubble
        e={message(`fix #owner/repo#12 like &Fix login (${task}) per [notes](https://e.com/n)`, [
          { tracker: "github", id: "i2", identifier: "owner/repo#12", title: "t", url: "https://github.com/owner/repo/issues/12" },
        ])}
      />,
    );
    expect(html).toContain('href="https://github.com/owner/repo/issues/12"');
    expect(html).toContain("#owner/repo#12");
    expect(html).toMatch(/class="ub-ref tl-task-link"[^>]*>.*Fix login<\/button>/);
    expect(html).not.toContain(task);
    expect(html).toMatch(/href="https:\/\/e.com\/n"[^>]*>notes</);
  });
});

describe("a bot reference in a bubble", () => {
  it("wears the bot's face as everywhere else: its avatar, else the one its id derives", () => {
    const plain = "0190a000-0000-7000-8000-0000000000b1";
    const dressed = "0190a000-0000-7000-8000-0000000000b2";
    botStore.seedBots(LOCAL, [
      { id: plain, name: "Plain", path: "/h/bots/plain" },
      { id: dressed, name: "Dressed", path: "/h/bots/dressed", avatar: { shape: "triangle", hue: 340 } },
    ]);
    const html = renderToStaticMarkup(<UserBubble e={message(`ask @Plain (${plain}) and @Dressed (${dressed})`, [])} />);
    expect(html).toContain(renderToStaticMarkup(<BotFace seed={plain} avatar={seedAvatar(plain)} size={14} />));
    expect(html).toContain(renderToStaticMarkup(<BotFace seed={dressed} avatar={{ shape: "triangle", hue: 340 }} size={14} />));
  });
});

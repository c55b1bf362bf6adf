import { describe, expect, it } from "vitest";
import type { SessionIndexItem, SplitGroup } from "../store/types";
import { tabTitle } from "./SessionTitle";

const item = (title: string) => ({ sessionId: "s1", title }) as SessionIndexItem;
const group = { id: 2 } as unknown as SplitGroup;

describe("the title-bar tab's text", () => {
  it.each([
    ["a task in a project", item("Fix login"), { projectName: "app", filtered: false }, "app / Fix login"],
    ["a task under a project filter", item("Fix login"), { projectName: "app", filtered: true }, "Fix login"],
    ["a task with no project", item("Fix login"), { filtered: false }, "Fix login"],
    ["a task with no title yet", item(""), { projectName: "app", filtered: false }, "app / New task"],
    ["a split group", item("Fix login"), { projectName: "app", filtered: false, group }, "Group 2"],
    // The bot's folder is named by its id and the chat's title is its first prompt.
    ["a bot's chat", item("Call me Ann"), { projectName: "01a2dc0b-c18f-722a", filtered: false, botName: "Nolm Bot" }, "Nolm Bot"],
    ["a bot's chat under a project filter", item("Call me Ann"), { projectName: "01a2dc0b", filtered: true, botName: "Nolm Bot" }, "Nolm Bot"],
  ])("%s", (_case, i, opts, shown) => {
    expect(tabTitle(i, opts)).toBe(shown);
  });
});

import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";
import { LOCAL } from "../bridge";
import type { SessionStore } from "../store/sessionStore";
import type { SessionIndexItem } from "../store/types";
import { TaskLine } from "./TasksPanel";
import type { TaskRow } from "./tasks";

const store = { serverOf: () => LOCAL, awayNote: () => null } as unknown as SessionStore;
const item = { sessionId: "t1", title: "Fix the build", projectPath: "/p", cwd: "/p", modified: "2027-01-01T00:00:00Z" } as unknown as SessionIndexItem;
const row = { item, busy: false, background: false, asking: true, unread: false, serving: [5173], nested: false } as TaskRow;
const pr = { number: 7, state: "MERGED", isDraft: false, url: "https://github.com/o/app/pull/7", headRefName: "b" };

vi.stubGlobal("navigator", { platform: "Linux x86_64" });

describe("a task row", () => {
  it("shows its title, More and Settle before the port and the pull request", () => {
    const html = renderToStaticMarkup(createElement(TaskLine, { store, row, state: "idle", pr: pr as never, chatId: "c", now: Date.now() }));
    const at = (s: string) => html.indexOf(s);
    for (const part of ["Fix the build", 'aria-label="More"', ">Settle<", ":5173", ">#7<"]) expect(at(part), part).toBeGreaterThan(-1);
    expect(at("Fix the build")).toBeLessThan(at('aria-label="More"'));
    expect(at('aria-label="More"')).toBeLessThan(at(">Settle<"));
    expect(at(">Settle<")).toBeLessThan(at(":5173"));
    expect(at(":5173")).toBeLessThan(at(">#7<"));
  });
});

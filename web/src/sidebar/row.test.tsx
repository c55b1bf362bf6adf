import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { SessionStore } from "../store/sessionStore";
import type { SessionIndexItem, SessionStatus } from "../store/types";
import type { Section } from "./sections";
import { SessionRow } from "./Sidebar";

const NOW = Date.parse("2026-12-20T10:00:00.000Z");

function item(over: Partial<SessionIndexItem> = {}): SessionIndexItem {
  return {
    sessionId: "s1",
    harness: "claude_code",
    title: "Fix the login page",
    status: "idle",
    cwd: "/repo",
    projectPath: "/repo",
    created: "2026-12-20T09:00:00.000Z",
    modified: "2026-12-20T09:30:00.000Z",
    archived: false,
    pinned: false,
    ...over,
  };
}

const stage: Section = { kind: "stage", key: "stage:idle", state: "idle", rows: [] };

function draw(it: SessionIndexItem, status: SessionStatus, away: string | null): string {
  return renderToStaticMarkup(
    <SessionRow
      store={{} as SessionStore}
      row={{ item: it, depth: 0, guides: [], opens: false }}
      section={stage}
      asking={false}
      status={status}
      selected={false}
      now={NOW}
      openMenu={() => {}}
      digit={null}
      marks={0}
      away={away}
    />,
  );
}

const attr = (html: string, cls: string, name: string) => new RegExp(`class="${cls}"[^>]*?${name}="([^"]*)"`).exec(html)?.[1] ?? null;

describe("a row of the list", () => {
  it.each<[string, SessionStatus, string | null, { working: boolean; warning: string | null; age: string | null }]>([
    ["a running task of a machine heard", "in_progress", null, { working: true, warning: null, age: null }],
    // Its last known state: the turn that ran then, beside the machine's message.
    ["a running task of a machine not heard", "in_progress", "could not reach build-box", { working: true, warning: "could not reach build-box", age: null }],
    [
      "an idle task of a machine not heard",
      "idle",
      "connection to nolm-serve closed",
      { working: false, warning: "connection to nolm-serve closed", age: "30m" },
    ],
    ["an idle task", "idle", null, { working: false, warning: null, age: "30m" }],
  ])("%s", (_name, status, away, want) => {
    const html = draw(item(), status, away);
    expect(html.includes(">Working<")).toBe(want.working);
    expect(attr(html, "sb-away", "title")).toBe(want.warning);
    expect(/class="sb-age">([^<]*)</.exec(html)?.[1] ?? null).toBe(want.age);
    // The rail's dot reads the machine's state apart from the status.
    expect(html.includes('data-away="true"')).toBe(away !== null);
  });

  it("draws the whole title on one line, however long", () => {
    const title = "Make the sign-in page remember the last account used on mobile and desktop";
    const html = draw(item({ title }), "idle", null);
    expect([...html.matchAll(/<span class="sb-title">([^<]*)<\/span>/g)].map((m) => m[1])).toEqual([title]);
  });
});

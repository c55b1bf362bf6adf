import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { SessionStore } from "../store/sessionStore";
import type { SessionIndexItem, SessionStatus } from "../store/types";
import type { Section } from "./sections";
import { ListTools, RowMenu, SessionRow } from "./Sidebar";
import { rowMenu } from "./menu";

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

const text = (html: string) =>
  html
    .replace(/<[^>]+>/g, " ")
    .replace(/\s+/g, " ")
    .trim();

describe("the tools over the list", () => {
  const tools = (filter: boolean) =>
    text(
      renderToStaticMarkup(
        <ListTools
          filter={filter && <button type="button">All Projects</button>}
          searchOpen={false}
          toggleSearch={() => {}}
          drafts={false}
          settled={false}
          toggleDrafts={() => {}}
          toggleSettled={() => {}}
        />,
      ),
    );
  it("offers the search and the views also when the project filter has nothing to filter", () => {
    expect(tools(false)).toBe("Search Show drafts Show settled");
    expect(tools(true)).toBe("All Projects Search Show drafts Show settled");
  });
});

describe("attaching from a row's menu", () => {
  const bots = [
    { id: "b1", name: "Ada", server: "local" },
    { id: "b2", name: "Grace", server: "srv-1", machineName: "build-box" },
  ];
  const menu = (offered: typeof bots) => {
    const it = item();
    const entries = rowMenu(it, { status: "idle", pinnedByAncestor: false, parentInList: false, insideBotFolder: false, bots: offered });
    return renderToStaticMarkup(
      <RowMenu store={{} as SessionStore} item={it} status="idle" entries={entries} at={{ sessionId: it.sessionId, x: 0, y: 0 }} close={() => {}} bots={[]} />,
    );
  };
  it("names the one bot that can take the task", () => {
    const html = menu(bots.slice(0, 1));
    expect(text(html)).toContain("Attach to Ada");
    expect(html).not.toContain('aria-haspopup="menu">Attach');
  });
  it("puts several bots in a sub-menu of its own, closed until asked", () => {
    const html = menu(bots);
    expect(html).toMatch(/aria-haspopup="menu" aria-expanded="false">Attach to bot</);
    expect(text(html)).not.toContain("Ada");
    expect(text(html)).not.toContain("Grace");
  });
});

import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { createElement } from "react";
import { filterEntries, libraryEntries, libraryTools, nextRunText, routineOrder, scheduleText, type LibraryAnswer, type Routine } from "./library";
import { RoutineEditor, RoutineList, routineChanged } from "./BotLists";

const at = (min: number) => new Date(Date.parse("2026-12-20T10:00:00Z") + min * 60_000).toISOString();

describe("a bot's library", () => {
  const answer: LibraryAnswer = {
    docs: [
      { rel: "notes/plan.md", path: "/b/notes/plan.md", title: null, modified: at(-10) },
      { rel: "README.md", path: "/b/README.md", title: "About me", modified: at(-100) },
    ],
    items: [
      { id: "i1", kind: "link", target: "https://example.com/guide/", title: null, added: at(-5) },
      { id: "i2", kind: "file", target: "/w/shots/home.PNG", title: null, added: at(-300) },
    ],
    pinned: ["item:i2", "doc:README.md"],
  };

  it("builds entries with kinds, names and locations, pinned first in the pin list's order, then newest first", () => {
    const entries = libraryEntries(answer);
    expect(entries.map((e) => [e.key, e.kind, e.name, e.location, e.pinned, e.filed])).toEqual([
      ["item:i2", "image", "home", "/w/shots", true, true],
      ["doc:README.md", "doc", "About me", "", true, false],
      ["item:i1", "link", "example.com/guide", "example.com/guide", false, true],
      ["doc:notes/plan.md", "doc", "plan", "notes", false, false],
    ]);
  });

  it("offers search past 10 entries and a filter only with two categories", () => {
    const docs = (n: number, ext = "md") => Array.from({ length: n }, (_, i) => ({ rel: `d${i}.${ext}`, path: `/b/d${i}.${ext}`, modified: at(-i) }));
    expect(libraryTools(libraryEntries({ docs: docs(10), items: [], pinned: [] }))).toEqual({ search: false, categories: [] });
    expect(libraryTools(libraryEntries({ docs: docs(11), items: [], pinned: [] }))).toEqual({ search: true, categories: [] });
    const mixed = libraryEntries({ docs: [...docs(10), { rel: "v.mp4", path: "/b/v.mp4", modified: at(0) }], items: [], pinned: [] });
    expect(libraryTools(mixed).categories).toEqual(["all", "docs", "videos"]);
  });

  it("keeps entries whose name and location hold every word, in the chosen category", () => {
    const entries = libraryEntries(answer);
    expect(filterEntries(entries, "PLAN notes", "all").map((e) => e.key)).toEqual(["doc:notes/plan.md"]);
    expect(filterEntries(entries, "plan shots", "all")).toEqual([]);
    expect(filterEntries(entries, "", "links").map((e) => e.key)).toEqual(["item:i1"]);
  });
});

const routine = (over: Partial<Routine>): Routine => ({ id: "r", name: "Nightly", prompt: "p", paused: false, schedule: { everyMinutes: 60 }, ...over });

describe("a bot's routines", () => {
  it.each<[Routine["schedule"], string]>([
    [{ everyMinutes: 90 }, "Every 90m"],
    [{ everyMinutes: 120 }, "Every 2h"],
    [{ everyMinutes: 2880 }, "Every 2d"],
    [{ days: [0, 1, 2, 3, 4], at: "09:00" }, "Weekdays at 09:00"],
    [{ days: [2, 0], at: "09:00" }, "Mon, Wed at 09:00"],
    [{ days: [6, 5], at: "10:30" }, "Weekends at 10:30"],
    [{ days: [], at: "07:00" }, "Daily at 07:00"],
    [{ days: [0, 1, 2, 3, 4, 5, 6, 6] }, "Daily at ?"],
  ])("%j reads %s", (schedule, text) => {
    expect(scheduleText(schedule)).toBe(text);
  });

  it("reads the next run", () => {
    const now = Date.parse("2026-12-20T10:00:00Z");
    expect(nextRunText(routine({ nextRun: new Date(now - 30_000).toISOString() }), now)).toBe("Due now");
    expect(nextRunText(routine({ nextRun: new Date(now + 25 * 60_000).toISOString() }), now)).toBe("Next in 25m");
    expect(nextRunText(routine({ paused: true, nextRun: new Date(now).toISOString() }), now)).toBe("Paused");
    expect(nextRunText(routine({ nextRun: "soon" }), now)).toBe("Not scheduled");
    expect(nextRunText(routine({ nextRun: new Date(now + 3 * 3_600_000).toISOString() }), now)).toMatch(/^Next \d/);
  });

  it("reads the next run on the schedule's own clock", () => {
    const now = new Date(2026, 11, 20, 18, 0).getTime();
    const schedule = { days: [0, 2, 4], at: "09:00" };
    const next = (day: number, hour: number) => nextRunText(routine({ schedule, nextRun: new Date(2026, 11, day, hour, 0).toISOString() }), now);
    expect(scheduleText(schedule)).toBe("Mon, Wed, Fri at 09:00");
    expect(next(21, 9)).toBe("Next 09:00 tomorrow");
    expect(next(20, 21)).toBe("Next 21:00");
    expect(next(23, 9)).toBe("Next 09:00 on Dec 23");
  });

  it("fixes the order when first shown, running first; later ones go to the end", () => {
    const a = routine({ id: "a", paused: true });
    const b = routine({ id: "b" });
    const first = routineOrder(null, [a, b]);
    expect(first).toEqual(["b", "a"]);
    // a resumed and c (paused) and d appeared: the shown order stays
    expect(routineOrder(first, [{ ...a, paused: false }, b, routine({ id: "c", paused: true }), routine({ id: "d" })])).toEqual(["b", "a", "d", "c"]);
  });

  it("draws each with its schedule, next run and a switch named for what it does", () => {
    const html = renderToStaticMarkup(
      createElement(RoutineList, {
        routines: [routine({ id: "a", name: "Triage", schedule: { everyMinutes: 120 }, nextRun: at(30) }), routine({ id: "b", name: "Digest", paused: true })],
        error: "Couldn't pause it: no such routine",
        now: Date.parse("2026-12-20T10:00:00Z"),
        onToggle: () => {},
        onDelete: () => {},
      }),
    );
    expect(html).toContain("Every 2h · Next in 30m");
    expect(html).toContain("Every 1h · Paused");
    expect(html).toContain('aria-label="Turn off Triage"');
    expect(html).toContain('aria-label="Turn on Digest"');
    expect(html).toContain("Couldn&#x27;t pause it: no such routine");
  });
});

describe("the routine editor", () => {
  const r = routine({ id: "a", name: "Triage", prompt: "Sort the inbox." });
  it.each([
    ["no change", "Triage", "Sort the inbox.", false, false],
    ["only blanks added", "Triage ", "Sort the inbox.", true, false],
    ["a new name", "Triage 2", "Sort the inbox.", true, true],
    ["new instructions", "Triage", "Sort it all.", true, true],
    ["a blank name", "  ", "Sort it all.", true, false],
    ["blank instructions", "Triage 2", "", true, false],
  ])("with %s: dirty %s, savable %s", (_what, name, prompt, dirty, savable) => {
    expect(routineChanged(r, name as string, prompt as string)).toEqual({ dirty, savable });
  });

  it("shows the fields, the schedule as text and Save changes disabled until a change", () => {
    const html = renderToStaticMarkup(
      createElement(RoutineEditor, {
        routine: routine({ name: "Triage", prompt: "Sort.", schedule: { days: [0, 2], at: "09:00" }, paused: true }),
        error: null,
        back: () => {},
        save: async () => {},
      }),
    );
    expect(html).toContain("Mon, Wed at 09:00 · Paused");
    expect(html).toMatch(/<button type="button" class="panel-button" disabled="">Save changes<\/button>/);
    expect(html).not.toContain("Discard");
  });
});

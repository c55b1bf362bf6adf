import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { RoutineList } from "./BotLists";
import { ROUTINES_EMPTY, type Routine } from "./library";

const nightly: Routine = { id: "r", name: "Nightly", prompt: "p", paused: false, schedule: { days: [0], at: "09:00" } };

describe("a bot's routine list", () => {
  it.each([
    ["says what to do when it is empty", [], true],
    ["lists the routines otherwise", [nightly], false],
  ])("%s", (_name, routines, empty) => {
    const html = renderToStaticMarkup(<RoutineList routines={routines} error={null} onToggle={() => {}} onDelete={() => {}} />);
    expect(html.includes(ROUTINES_EMPTY)).toBe(empty);
    expect(html.includes("Nightly")).toBe(!empty);
  });
});

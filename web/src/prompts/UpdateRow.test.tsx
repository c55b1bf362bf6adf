import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { RailProvider } from "../frame/SidebarPane";
import { UpdateRow } from "./UpdatePrompts";
import { updates, type UpdateState } from "./updates";

// The row as drawn, wide or on the rail: its tooltip, its accessible name and its texts.
function drawn(state: Partial<UpdateState>, rail: boolean) {
  updates().set((s) => ({ ...s, status: null, manual: "idle", ...state }));
  const html = renderToStaticMarkup(
    <RailProvider value={rail}>
      <UpdateRow />
    </RailProvider>,
  );
  const unescape = (t: string | undefined) => t?.replace(/&#x27;/g, "'") ?? null;
  return {
    title: unescape(/title="([^"]*)"/.exec(html)?.[1]),
    label: unescape(/aria-label="([^"]*)"/.exec(html)?.[1]),
    texts: [...html.matchAll(/<span class="up-text[^"]*">([^<]*)<\/span>/g)].map((m) => unescape(m[1])),
  };
}

afterEach(() => updates().set((s) => ({ ...s, status: null, manual: "idle" })));

describe("the update row", () => {
  it.each<[string, Partial<UpdateState>, boolean, { title: string | null; label: string | null; texts: string[] }]>([
    ["idle", {}, false, { title: null, label: null, texts: [] }],
    ["checking, wide", { manual: "checking" }, false, { title: null, label: null, texts: ["Checking for updates…"] }],
    ["checking, rail", { manual: "checking" }, true, { title: "Checking for updates…", label: null, texts: ["Checking for updates…"] }],
    ["up to date, rail", { manual: "up_to_date" }, true, { title: "Up to date", label: null, texts: ["Up to date"] }],
    ["failed, rail", { manual: "failed" }, true, { title: "Couldn't check for updates", label: null, texts: ["Couldn't check for updates"] }],
    [
      "downloading, wide",
      { status: { state: "downloading", version: "0.39.0", percent: 41.6 } },
      false,
      { title: null, label: null, texts: ["Downloading v0.39.0", "42%"] },
    ],
    [
      "downloading, rail",
      { status: { state: "downloading", version: "0.39.0", percent: 41.6 } },
      true,
      { title: "Downloading v0.39.0 · 42%", label: null, texts: ["Downloading v0.39.0", "42%"] },
    ],
    [
      "downloading with no percent, rail",
      { status: { state: "downloading", version: "0.39.0", percent: null } },
      true,
      { title: "Downloading v0.39.0", label: null, texts: ["Downloading v0.39.0", ""] },
    ],
    [
      "ready, wide",
      { status: { state: "ready", version: "0.39.0", percent: null } },
      false,
      { title: "Restart to update to v0.39.0", label: null, texts: ["Restart to update", "v0.39.0"] },
    ],
    [
      "ready, rail",
      { status: { state: "ready", version: "0.39.0", percent: null } },
      true,
      { title: "Restart to update to v0.39.0", label: "Restart to update to v0.39.0", texts: ["Restart to update", "v0.39.0"] },
    ],
  ])("%s", (_, state, rail, expected) => {
    expect(drawn(state, rail)).toEqual(expected);
  });

  it("puts the install error before the button", () => {
    updates().set((s) => ({ ...s, status: { state: "ready", version: "0.39.0", percent: null }, manual: "relaunch_failed" }));
    const html = renderToStaticMarkup(<UpdateRow />);
    expect(html.indexOf("Update installed. Quit and open Nolm again.")).toBeGreaterThan(-1);
    expect(html.indexOf("Update installed.")).toBeLessThan(html.indexOf("<button"));
  });
});

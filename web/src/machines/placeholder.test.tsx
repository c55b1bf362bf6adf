import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { recordSessionServer } from "../bridge";
import { serverList } from "../bridge/servers";
import { prefStore, PREFS } from "../prefs";
import { AwayPlaceholder } from "./MachineNotices";

const count = (html: string, text: string) => html.split(text).length - 1;

describe("the chat placeholder of an away machine", () => {
  it("draws two skeleton exchanges, pulsing only while the machine connects, with that session's held messages under them", () => {
    prefStore(PREFS.boatHeld).set([
      { id: "h1", key: "s1", message: "first <b>held</b>" },
      { id: "h2", key: "s2", message: "someone else's" },
      { id: "h3", key: "s1", message: "second" },
      { id: "h4", key: null, message: "a new task's" },
    ]);
    // Whatever page draws it (a task's or a bot chat's), the session's own
    // machine decides whether it pulses.
    recordSessionServer("s1", "far");
    recordSessionServer("s2", "far");
    const far = (status: string) => serverList.set([{ id: "far", name: "Far", status, on: true }]);
    far("connecting");
    const connecting = renderToStaticMarkup(<AwayPlaceholder sessionId="s1" />);
    expect(count(connecting, 'class="mc-exchange"')).toBe(2);
    expect(connecting).toContain("data-pulsing");
    expect(connecting).toContain('aria-busy="true"');
    expect([...connecting.matchAll(/data-held="([^"]+)"/g)].map((m) => m[1])).toEqual(["h1", "h3"]);
    // The held text is text, not markup.
    expect(connecting).toContain("first &lt;b&gt;held&lt;/b&gt;");
    expect(connecting).not.toContain("someone else");

    far("disconnected");
    const still = renderToStaticMarkup(<AwayPlaceholder sessionId="s2" />);
    expect(still).not.toContain("data-pulsing");
    expect(still).not.toContain("aria-busy");
    expect([...still.matchAll(/data-held="([^"]+)"/g)].map((m) => m[1])).toEqual(["h2"]);
    prefStore(PREFS.boatHeld).set([]);
    serverList.set([]);
    recordSessionServer("s1", "local");
    recordSessionServer("s2", "local");
  });
});

import { describe, expect, it } from "vitest";
import {
  activityText,
  barColours,
  clampSize,
  deviceBox,
  elapsedText,
  isCovered,
  isLocalHttp,
  isStopError,
  liveActivity,
  mainPlacement,
  nextActivity,
  normaliseAddress,
  openTarget,
  pickedLines,
  readSavedSizes,
  replayedKey,
  runtimeLine,
  SEARCH_ADDRESS,
  stoppedAge,
  suggestions,
  usablePicture,
  type Registration,
} from "./logic";

const search = (text: string) => SEARCH_ADDRESS + encodeURIComponent(text);

describe("typed addresses", () => {
  it.each([
    ["", ""],
    ["example.test", "https://example.test"],
    ["example.test:8443/a?b", "https://example.test:8443/a?b"],
    ["localhost:8080", "http://localhost:8080"],
    ["localhost", "http://localhost"],
    ["127.0.0.1:3000/x", "http://127.0.0.1:3000/x"],
    ["[::1]:5173", "http://[::1]:5173"],
    ["10.0.0.2", "http://10.0.0.2"],
    ["https://a.b/c", "https://a.b/c"],
    ["ftp://files.test", "ftp://files.test"],
    ["about:blank", "about:blank"],
    ["data:text/plain,hi", "data:text/plain,hi"],
    ["mailto:a@b.test", "mailto:a@b.test"],
    ["two words", search("two words")],
    ["intranet", search("intranet")],
    ["what is a.b", search("what is a.b")],
    // No "://" and no dotted host: never opened as a script address.
    ["javascript:alert(1)", search("javascript:alert(1)")],
    ["javascript:alert(document.cookie)", search("javascript:alert(document.cookie)")],
    ["  example.test  ", "https://example.test"],
  ])("%j becomes %j", (typed, opened) => {
    expect(normaliseAddress(typed)).toBe(opened);
  });
});

describe("private hosts", () => {
  it.each([
    ["http://localhost:3000", "localhost"],
    ["http://app.localhost", "localhost"],
    ["http://printer.local", "localhost"],
    ["http://[::1]:8080", "localhost"],
    ["http://0.0.0.0:80", "localhost"],
    ["http://127.0.0.5", "localhost"],
    ["http://10.1.2.3", "localhost"],
    ["http://172.16.0.1", "localhost"],
    ["http://172.31.255.1", "localhost"],
    ["http://172.15.0.1", "site"],
    ["http://172.32.0.1", "site"],
    ["http://192.168.1.1", "localhost"],
    ["http://192.169.1.1", "site"],
    ["https://example.test", "site"],
    ["not an address", "site"],
  ])("%s is %s", (address, target) => {
    expect(openTarget(address)).toBe(target);
  });
});

describe("device sizes", () => {
  it.each([
    ["50", 600, 200],
    ["10000", 600, 4000],
    ["812.6", 600, 813],
    ["abc", 600, 600],
    ["", 600, 600],
    [Number.NaN, 600, 600],
  ])("%j (was %d) becomes %d", (typed, old, value) => {
    expect(clampSize(typed as string, old)).toBe(value);
  });

  it("reads only well-formed saved sizes and labels nameless ones by their size", () => {
    expect(
      readSavedSizes([
        { id: "custom-1", label: "Kiosk", width: 1000, height: 700 },
        { id: "custom-2", label: "", width: 300, height: 500 },
        { id: 3, width: 1, height: 1 },
        "junk",
        { id: "custom-4", width: "9", height: 9 },
      ]),
    ).toEqual([
      { id: "custom-1", label: "Kiosk", width: 1000, height: 700 },
      { id: "custom-2", label: "300 × 500", width: 300, height: 500 },
    ]);
    expect(readSavedSizes({})).toEqual([]);
  });

  it("centres the device box in the area and cuts it to the area", () => {
    const area = { x: 10, y: 20, width: 800, height: 600 };
    expect(deviceBox(area, { kind: "none" })).toEqual(area);
    expect(deviceBox(area, { kind: "preset", preset: "iphone-se", width: 375, height: 667 })).toEqual({ x: 222.5, y: 20, width: 375, height: 600 });
  });
});

describe("the bar's colours", () => {
  it.each([
    ["rgb(255, 255, 255)", "#000"],
    ["rgb(0, 0, 0)", "#fff"],
    // 0.2126*100 + 0.7152*150 + 0.0722*200 = 142.9: black.
    ["rgb(100, 150, 200)", "#000"],
    // 0.2126*100 + 0.7152*140 + 0.0722*200 = 135.7: white.
    ["rgba(100, 140, 200, 0.5)", "#fff"],
  ])("%s takes %s text", (bg, text) => {
    expect(barColours(bg)?.text).toBe(text);
  });

  it.each([["red"], ["#fff"], ["rgb(1,2)"], ["rgb(300, 0, 0)"], ["rgb(0,0,0); background: url(x)"], [42], [null]])("%j leaves the bar's own colours", (bg) => {
    expect(barColours(bg)).toBeNull();
  });

  it("gives the muted text at 60% white or 55% black", () => {
    expect(barColours("rgb(0,0,0)")?.muted).toBe("rgba(255, 255, 255, 0.6)");
    expect(barColours("rgb(255,255,255)")?.muted).toBe("rgba(0, 0, 0, 0.55)");
  });
});

describe("agent activity", () => {
  it.each([
    ["open", "Agent is opening a page"],
    ["scroll_into_view", "Agent is scrolling"],
    ["is", "Agent is reading the page"],
    ["set_device", "Agent is resizing the page"],
    ["record_stop", "Agent is saving a recording"],
    ["toString", "Agent is using this tab"],
    ["unheard", "Agent is using this tab"],
  ])("%s reads %j", (verb, text) => {
    expect(activityText(verb)).toBe(text);
  });

  it("lasts 60 s while the run is active and 8 s after it ends", () => {
    const a = nextActivity(undefined, 7, "click", 1000);
    expect(liveActivity(a, 1000 + 59_999)).toBeDefined();
    expect(liveActivity(a, 1000 + 60_000)).toBeUndefined();
    const ended = nextActivity(a, 7, null, 5000);
    expect(ended?.verb).toBe("click");
    expect(liveActivity(ended, 5000 + 7_999)).toBeDefined();
    expect(liveActivity(ended, 5000 + 8_000)).toBeUndefined();
    // Another run's end leaves this one alone.
    expect(nextActivity(a, 8, null, 5000)).toBe(a);
  });
});

describe("address suggestions", () => {
  const visits = [
    { url: "https://docs.example.test/guide", title: "Guide", visits: 3 },
    { url: "https://www.example.test/", title: "Home", visits: 10 },
    { url: "https://other.test/example", title: "Other", visits: 50 },
    { url: "https://exa.test", title: "Exa", visits: 1 },
    { url: "https://blog.test", title: "An example post", visits: 2 },
  ];
  it("ranks address starts first, then containment, then by visits", () => {
    expect(suggestions(visits, "exa").map((v) => v.url)).toEqual([
      "https://www.example.test/",
      "https://exa.test",
      "https://other.test/example",
      "https://docs.example.test/guide",
      "https://blog.test",
    ]);
  });
  it("offers at most six, and for an emptied field the most visited", () => {
    const many = Array.from({ length: 9 }, (_, i) => ({ url: `https://s${i}.test`, title: "", visits: i }));
    expect(suggestions(many, "s")).toHaveLength(6);
    expect(suggestions(many, "  ").map((v) => v.visits)).toEqual([8, 7, 6, 5, 4, 3]);
  });
});

describe("placement", () => {
  const reg = (key: string, priority: number, width = 100, extra: Partial<Registration> = {}): Registration => ({
    key,
    sessionId: "s",
    priority,
    rect: { x: 0, y: 0, width, height: 100 },
    ...extra,
  });
  it("takes the highest priority with a size, never a pinned pane", () => {
    expect(mainPlacement([reg("a", 1), reg("b", 2), reg("c", 3, 0)])?.key).toBe("b");
    expect(mainPlacement([reg("p", 9, 100, { tab: 4 }), reg("a", 1)])?.key).toBe("a");
    expect(mainPlacement([reg("e", 2, 0)])).toBeNull();
    expect(mainPlacement([])).toBeNull();
  });
});

describe("covering", () => {
  const area = { x: 100, y: 100, width: 400, height: 300 };
  const none = { area, layers: [], pointerEventsOff: false, suggestionsOpen: false, shooting: false };
  it.each([
    ["nothing over it", none, false],
    ["a menu over the area", { ...none, layers: [{ x: 450, y: 350, width: 100, height: 100 }] }, true],
    ["a menu beside it", { ...none, layers: [{ x: 500, y: 100, width: 100, height: 100 }] }, false],
    ["an empty layer", { ...none, layers: [{ x: 200, y: 200, width: 0, height: 0 }] }, false],
    ["a modal", { ...none, pointerEventsOff: true }, true],
    ["the suggestions", { ...none, suggestionsOpen: true }, true],
    ["an agent's shot", { ...none, shooting: true }, true],
  ])("%s: %s", (_name, facts, covered) => {
    expect(isCovered(facts)).toBe(covered);
  });

  it.each([
    ["data:image/jpeg;base64,AAAA", true],
    ["data:image/png;base64,AAAA", true],
    ["blob:nolm-app://app/1234", true],
    ["data:image/svg+xml,<svg/>", false],
    ["javascript:alert(1)", false],
    ["https://example.test/x.png", false],
    [null, false],
  ])("a snapshot answer %j is a picture: %s", (answer, ok) => {
    expect(usablePicture(answer)).toBe(ok);
  });
});

describe("stopped servers", () => {
  it.each([
    ["http://localhost:3000", true],
    ["http://192.168.0.3:80", true],
    ["https://localhost:3000", false],
    ["http://example.test", false],
  ])("%s is a local http address: %s", (address, local) => {
    expect(isLocalHttp(address)).toBe(local);
  });
  it.each([
    ["net::ERR_CONNECTION_REFUSED", false, true],
    ["ERR_EMPTY_RESPONSE", false, false],
    ["ERR_EMPTY_RESPONSE", true, true],
    ["ERR_CONNECTION_RESET", true, true],
    ["ERR_NAME_NOT_RESOLVED", true, false],
    [null, false, false],
  ])("%j (forwarded %s) means stopped: %s", (error, forwarded, stopped) => {
    expect(isStopError(error, forwarded)).toBe(stopped);
  });
  it.each([
    [59_000, "stopped just now"],
    [5 * 60_000, "stopped 5 min ago"],
    [3 * 3600_000, "stopped 3 hr ago"],
    [26 * 3600_000, "stopped 1 day ago"],
    [3 * 86400_000, "stopped 3 days ago"],
  ])("%d ms reads %j", (ms, text) => {
    expect(stoppedAge(ms)).toBe(text);
  });
  it("counts a recording's time in minutes and two-digit seconds", () => {
    expect(elapsedText(65_400)).toBe("1:05");
    expect(elapsedText(0)).toBe("0:00");
  });
});

describe("picked elements", () => {
  it("writes the two lines", () => {
    expect(
      pickedLines({
        selector: "main > button.buy",
        url: "http://localhost:3000/",
        tag: "button",
        attrs: { class: "buy", type: "submit" },
        text: "Buy  now",
        rect: { x: 10.4, y: 20, width: 120, height: 32.6 },
        styles: { font: "16px Inter", color: "rgb(0, 0, 0)", background: "rgb(255, 255, 255)" },
      }),
    ).toBe(
      'Browser element: `main > button.buy` on http://localhost:3000/\n<button class="buy" type="submit"> "Buy now" · 120×33 at (10, 20) · 16px Inter · rgb(0, 0, 0) on rgb(255, 255, 255)',
    );
  });
  it("leaves out a long class and cuts every value so a page cannot fill the draft", () => {
    const text = pickedLines({ selector: "x".repeat(500), tag: "div", attrs: { class: "c".repeat(80), title: "t".repeat(900) }, text: "y".repeat(900) });
    expect(text).not.toContain("class=");
    expect(text).toContain(`title="${"t".repeat(200)}"`);
    expect(text).not.toContain("t".repeat(201));
    expect(text).not.toContain("x".repeat(201));
    expect(text.length).toBeLessThan(900);
  });
});

describe("replayed keys", () => {
  it.each([
    [
      { key: "b", code: "KeyB", ctrl: true, accel: false },
      { key: "b", ctrlKey: true, shiftKey: false },
    ],
    [
      { key: "t", code: "KeyT", shift: true, accel: false },
      { key: "T", ctrlKey: false, shiftKey: true },
    ],
    [
      { key: "Tab", code: "Tab", shift: true, accel: false },
      { key: "Tab", ctrlKey: false, shiftKey: true },
    ],
    // `accel` counts as set when it is absent.
    [
      { key: "w", code: "KeyW" },
      { key: "w", ctrlKey: true, shiftKey: false },
    ],
  ])("%j", (native, expected) => {
    expect(replayedKey(native)).toMatchObject(expected);
  });
});

describe("the runtime card", () => {
  it("asks for the package when Chromium is absent, and reads the status line otherwise", () => {
    expect(runtimeLine({ state: "absent" })).toBe("Chromium isn't installed, so the browser is off. Install it with `sudo apt install chromium`.");
    expect(runtimeLine({ state: "failed", message: "disk full" })).toBe("Chromium could not be downloaded: disk full");
    expect(runtimeLine({ state: "downloading", received: 1, total: 3 })).toBe("Downloading Chromium for the browser… 33%");
  });
});

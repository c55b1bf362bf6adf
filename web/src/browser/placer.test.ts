import { describe, expect, it } from "vitest";
import { Placer, PICTURE_DROP_MS, SNAPSHOT_WAIT_MS } from "./placer";

// A placer over scripted calls, hand-stepped frames and a fake clock.
function harness(zoom = 1, holdPins = false) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const pending: { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  let frames: (() => void)[] = [];
  let timers: { at: number; fn: () => void }[] = [];
  let now = 0;
  let changes = 0;
  const placer = new Placer({
    call: (cmd, args) => {
      calls.push({ cmd, args });
      if ((cmd === "browser_pins" && !holdPins) || cmd === "browser_shutter_ready") return Promise.resolve(null);
      return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
    },
    frame: (fn) => frames.push(fn),
    setTimeout: (fn, ms) => timers.push({ at: now + ms, fn }),
    zoom: () => zoom,
    onChange: () => changes++,
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    placer,
    calls,
    layouts: () => calls.filter((c) => c.cmd === "browser_layout").map((c) => c.args),
    pins: () => calls.filter((c) => c.cmd === "browser_pins").map((c) => c.args.pins),
    changes: () => changes,
    async frame(n = 1) {
      for (let i = 0; i < n; i++) {
        const run = frames;
        frames = [];
        run.forEach((f) => f());
        await settle();
      }
    },
    async advance(ms: number) {
      now += ms;
      const due = timers.filter((t) => t.at <= now);
      timers = timers.filter((t) => t.at > now);
      due.forEach((t) => t.fn());
      await settle();
    },
    // Answers the oldest open call of that command.
    async answer(cmd: string, value: unknown = null) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`no open ${cmd}`);
      const [p] = pending.splice(i, 1);
      p.resolve(value);
      await settle();
    },
    async fail(cmd: string) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      const [p] = pending.splice(i, 1);
      p.reject(new Error("no tab is open"));
      await settle();
    },
    open: (cmd: string) => pending.filter((p) => p.cmd === cmd).length,
  };
}

const area = { x: 10, y: 40, width: 600, height: 400 };
const main = (rect = area) => ({ key: "main:s1", sessionId: "s1", priority: 2, rect });
const JPEG = "data:image/jpeg;base64,AAAA";

describe("placing the native view", () => {
  it("sends the winning area times the zoom, once per frame however often it registers", async () => {
    const h = harness(1.25);
    for (let w = 500; w <= 600; w += 10) h.placer.register(main({ ...area, width: w }));
    await h.frame();
    expect(h.layouts()).toEqual([{ sessionId: "s1", x: 12.5, y: 50, width: 750, height: 500, visible: true }]);
  });

  it("waits two frames before an unregistered pane hides the view, and a pane back at once does not flicker", async () => {
    const h = harness();
    h.placer.register(main());
    await h.frame();
    await h.answer("browser_layout");
    h.placer.unregister("main:s1");
    await h.frame();
    h.placer.register(main());
    await h.frame(3);
    expect(h.layouts()).toHaveLength(1);
    h.placer.unregister("main:s1");
    await h.frame(3);
    expect(h.layouts().at(-1)).toEqual({ sessionId: "s1", x: 0, y: 0, width: 0, height: 0, visible: false });
  });

  it("sends the calls in order, each after the one before answered", async () => {
    const h = harness();
    h.placer.register(main());
    await h.frame();
    h.placer.register(main({ ...area, width: 300 }));
    await h.frame();
    expect(h.open("browser_layout")).toBe(1);
    await h.answer("browser_layout");
    expect(h.layouts().map((l) => l.width)).toEqual([600, 300]);
  });
});

describe("covering the native view", () => {
  async function placed() {
    const h = harness();
    h.placer.register(main());
    await h.frame();
    await h.answer("browser_layout");
    return h;
  }

  it("shows the snapshot, hides the view once painted, and drops the picture only after the view is back", async () => {
    const h = await placed();
    h.placer.setLayers([{ x: 100, y: 100, width: 50, height: 50 }], false);
    await h.frame();
    expect(h.calls.at(-1)?.cmd).toBe("browser_snapshot");
    // The view stays until the picture is painted.
    expect(h.layouts()).toHaveLength(1);
    await h.answer("browser_snapshot", JPEG);
    const picture = h.placer.picture("s1");
    expect(picture?.url).toBe(JPEG);
    h.placer.picturePainted(picture!.seq);
    await h.frame();
    expect(h.layouts().at(-1)?.visible).toBe(false);
    await h.answer("browser_layout");

    h.placer.setLayers([], false);
    await h.frame();
    expect(h.layouts().at(-1)?.visible).toBe(true);
    // Not before the layout answers, two frames and the delay.
    await h.frame(2);
    await h.advance(PICTURE_DROP_MS);
    expect(h.placer.picture("s1")).not.toBeNull();
    await h.answer("browser_layout");
    await h.frame(2);
    await h.advance(PICTURE_DROP_MS - 1);
    expect(h.placer.picture("s1")).not.toBeNull();
    await h.advance(1);
    expect(h.placer.picture("s1")).toBeNull();
    expect(h.placer.covered()).toBe(false);
  });

  it.each([
    ["no answer in time", async (h: Awaited<ReturnType<typeof placed>>) => h.advance(SNAPSHOT_WAIT_MS)],
    ["a failed snapshot", async (h: Awaited<ReturnType<typeof placed>>) => h.fail("browser_snapshot")],
    ["an answer that is not a picture", async (h: Awaited<ReturnType<typeof placed>>) => h.answer("browser_snapshot", "data:text/html,<b>x</b>")],
    [
      "a picture that cannot be shown",
      async (h: Awaited<ReturnType<typeof placed>>) => {
        await h.answer("browser_snapshot", "data:image/jpeg;base64,broken");
        h.placer.pictureFailed(h.placer.picture("s1")!.seq);
      },
    ],
  ])("hides the view at once on %s", async (_name, outcome) => {
    const h = await placed();
    h.placer.setSuggestionsOpen("s1", true);
    await h.frame();
    await outcome(h);
    await h.frame();
    expect(h.placer.picture("s1")).toBeNull();
    expect(h.layouts().at(-1)?.visible).toBe(false);
  });

  it("drops a snapshot that answers after its cover ended", async () => {
    const h = await placed();
    h.placer.setSuggestionsOpen("s1", true);
    await h.frame();
    h.placer.setSuggestionsOpen("s1", false);
    await h.frame();
    await h.answer("browser_snapshot", JPEG);
    expect(h.placer.picture("s1")).toBeNull();
    expect(h.layouts().every((l) => l.visible)).toBe(true);
  });

  it("keeps a newer picture when an older layout answers", async () => {
    const h = await placed();
    h.placer.setSuggestionsOpen("s1", true);
    await h.frame();
    await h.answer("browser_snapshot", JPEG);
    h.placer.picturePainted(h.placer.picture("s1")!.seq);
    await h.frame();
    await h.answer("browser_layout");
    // The cover ends, then starts again before the showing layout answers.
    h.placer.setSuggestionsOpen("s1", false);
    await h.frame();
    h.placer.setSuggestionsOpen("s1", true);
    await h.frame();
    await h.answer("browser_snapshot", "data:image/png;base64,BBBB");
    await h.answer("browser_layout");
    await h.frame(2);
    await h.advance(PICTURE_DROP_MS);
    expect(h.placer.picture("s1")?.url).toBe("data:image/png;base64,BBBB");
  });

  it("answers the shutter with the shot's number only once the view is hidden", async () => {
    const h = await placed();
    h.placer.shooting("s1", true, 7, null);
    await h.frame();
    await h.answer("browser_snapshot", JPEG);
    expect(h.calls.some((c) => c.cmd === "browser_shutter_ready")).toBe(false);
    h.placer.picturePainted(h.placer.picture("s1")!.seq);
    await h.frame();
    expect(h.calls.some((c) => c.cmd === "browser_shutter_ready")).toBe(false);
    await h.answer("browser_layout");
    expect(h.calls.filter((c) => c.cmd === "browser_shutter_ready").map((c) => c.args)).toEqual([{ shot: 7 }]);
    h.placer.shooting("s1", false, 7, null);
    await h.frame();
    expect(h.layouts().at(-1)?.visible).toBe(true);
  });

  it("answers at once for a session whose view is not shown", async () => {
    const h = await placed();
    h.placer.shooting("s2", true, 3, null);
    await h.frame();
    await h.answer("browser_layout").catch(() => {});
    expect(h.calls.filter((c) => c.cmd === "browser_shutter_ready").map((c) => c.args)).toEqual([{ shot: 3 }]);
  });
});

describe("pinned views", () => {
  const pinArea = { x: 620, y: 40, width: 300, height: 400 };
  const pin = (tab: number, sessionId = "s1") => ({ key: `pin:${sessionId}:${tab}`, sessionId, priority: 1, rect: pinArea, tab });

  it("are sent by tab beside the main view, which no pinned pane takes", async () => {
    const h = harness(2);
    h.placer.register(main());
    h.placer.register(pin(4));
    await h.frame();
    expect(h.pins().at(-1)).toEqual([{ tab: 4, x: 1240, y: 80, width: 600, height: 800 }]);
    expect(h.layouts()).toEqual([{ sessionId: "s1", x: 20, y: 80, width: 1200, height: 800, visible: true }]);
    h.placer.unregister("pin:s1:4");
    await h.frame(3);
    // Behind the layout call, which has not answered yet.
    expect(h.pins()).toHaveLength(1);
    await h.answer("browser_layout");
    expect(h.pins().at(-1)).toEqual([]);
  });

  it("cover per tab: a layer over one pin swaps only that tab for its snapshot, and its picture goes after the pins call that brought it back", async () => {
    const h = harness(1, true);
    h.placer.register(main());
    h.placer.register(pin(4));
    await h.frame();
    await h.answer("browser_pins");
    await h.answer("browser_layout");
    // A menu over the pinned pane only.
    h.placer.setLayers([{ x: 700, y: 100, width: 50, height: 50 }], false);
    await h.frame();
    expect(h.calls.filter((c) => c.cmd === "browser_snapshot").map((c) => c.args)).toEqual([{ sessionId: "s1", tab: 4 }]);
    await h.answer("browser_snapshot", JPEG);
    expect(h.placer.picture("s1", 4)?.url).toBe(JPEG);
    expect(h.placer.picture("s1")).toBeNull();
    h.placer.picturePainted(h.placer.picture("s1", 4)!.seq);
    await h.frame();
    expect(h.pins().at(-1)).toEqual([]);
    expect(h.layouts().every((l) => l.visible)).toBe(true);
    await h.answer("browser_pins");

    h.placer.setLayers([], false);
    await h.frame();
    expect(h.pins().at(-1)).toEqual([{ tab: 4, ...pinArea }]);
    await h.frame(2);
    await h.advance(PICTURE_DROP_MS);
    expect(h.placer.picture("s1", 4)).not.toBeNull();
    await h.answer("browser_pins");
    await h.frame(2);
    await h.advance(PICTURE_DROP_MS);
    expect(h.placer.picture("s1", 4)).toBeNull();
    expect(h.placer.covered(4)).toBe(false);
  });

  it("hold the shutter until the shot's tab is off the screen, and ignore other tabs' shots", async () => {
    const h = harness(1, true);
    h.placer.register(pin(4));
    h.placer.register(pin(5));
    await h.frame();
    await h.answer("browser_pins");
    h.placer.shooting("s1", true, 9, 5);
    await h.frame();
    // Only tab 5 is asked for its picture; with none in time it hides at once.
    expect(h.calls.filter((c) => c.cmd === "browser_snapshot").map((c) => c.args)).toEqual([{ sessionId: "s1", tab: 5 }]);
    await h.advance(SNAPSHOT_WAIT_MS);
    await h.frame();
    expect(h.pins().at(-1)).toEqual([{ tab: 4, ...pinArea }]);
    expect(h.calls.some((c) => c.cmd === "browser_shutter_ready")).toBe(false);
    await h.answer("browser_pins");
    expect(h.calls.filter((c) => c.cmd === "browser_shutter_ready").map((c) => c.args)).toEqual([{ shot: 9 }]);
  });
});

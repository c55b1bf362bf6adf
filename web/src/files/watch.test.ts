import { describe, expect, it } from "vitest";
import { createReturnWatch, createWatcher } from "./watch";

function fixture(fail?: (server: string) => Error | null) {
  const sent: string[] = [];
  const logs: string[] = [];
  let release: (() => void) | null = null;
  let hold = false;
  const watcher = createWatcher({
    send: (server, scope, paths) => {
      sent.push(`${server} ${scope} [${paths.join(",")}]`);
      const err = fail?.(server);
      if (err) return Promise.reject(err);
      if (!hold) return Promise.resolve();
      return new Promise<void>((r) => (release = r));
    },
    log: (t) => logs.push(t),
  });
  return { watcher, sent, logs, holdNext: () => (hold = true), release: () => ((hold = false), release?.()) };
}

describe("the files view's watch lists", () => {
  it("groups a scope's paths by machine and clears a machine whose files closed", async () => {
    const f = fixture();
    await f.watcher.watch("s1", ["/r/a.ts", "nolm://box/home/b.ts", "/r/c.md"]);
    expect(f.sent).toEqual(["local s1 [/r/a.ts,/r/c.md]", "box s1 [/home/b.ts]"]);
    f.sent.length = 0;
    await f.watcher.watch("s1", ["/r/a.ts"]);
    expect(f.sent).toEqual(["local s1 [/r/a.ts]", "box s1 []"]);
    f.sent.length = 0;
    // the view closes
    await f.watcher.watch("s1", []);
    expect(f.sent).toEqual(["local s1 []"]);
  });

  it("sends one call after another per scope", async () => {
    const f = fixture();
    f.holdNext();
    const first = f.watcher.watch("s1", ["/a"]);
    const second = f.watcher.watch("s1", ["/a", "/b"]);
    await Promise.resolve();
    expect(f.sent).toEqual(["local s1 [/a]"]);
    f.release();
    await Promise.all([first, second]);
    expect(f.sent).toEqual(["local s1 [/a]", "local s1 [/a,/b]"]);
  });

  it("sends a machine's lists again when it comes back", async () => {
    const f = fixture();
    await f.watcher.watch("s1", ["nolm://box/x"]);
    await f.watcher.watch("s2", ["nolm://box/y", "/z"]);
    f.sent.length = 0;
    f.watcher.resend("box");
    await f.watcher.watch("s2", ["nolm://box/y", "/z"]);
    expect(f.sent.sort()).toEqual(["box s1 [/x]", "box s2 [/y]"]);
  });

  it("logs the stand-in's answer once", async () => {
    const f = fixture(() => new Error("the document watcher is not available in this build yet."));
    await f.watcher.watch("s1", ["/a"]);
    await f.watcher.watch("s1", ["/a", "/b"]);
    expect(f.logs).toEqual(["[files] the document watcher is not available in this build yet."]);
  });
});

describe("a machine coming back", () => {
  it.each([
    ["connects again after a drop", ["connected", "disconnected", "connected"], 1],
    ["through connecting", ["connected", "connecting", "connected"], 1],
    ["twice", ["connected", "disconnected", "connected", "disconnected", "connected"], 2],
    // Lists sent while it was still connecting may not have reached it.
    ["first seen connecting", ["connecting", "connected"], 1],
    ["first seen connected, then nothing changes", ["connected", "connected", "connected"], 0],
    ["still away", ["connected", "disconnected", "connecting"], 0],
  ])("%s", (_what, statuses, resends) => {
    const back: string[] = [];
    const seen = createReturnWatch((server) => back.push(server));
    for (const status of statuses) seen("local", status);
    expect(back).toEqual(Array(resends).fill("local"));
  });
});

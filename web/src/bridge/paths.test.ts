import { afterEach, describe, expect, it } from "vitest";
import { parsePath, qualify } from "./paths";
import { qualifyRecords } from "./qualify";
import { clearRegistry, recordSessionServer, serverOfSession, subscribeRegistry } from "./registry";

afterEach(clearRegistry);

describe("machine-qualified paths", () => {
  it.each([
    ["/home/a/x", { server: "local", path: "/home/a/x" }],
    ["relative/x", { server: "local", path: "relative/x" }],
    ["nolm://box/srv/x", { server: "box", path: "/srv/x" }],
    ["nolm://box", { server: "box", path: "/" }],
    ["nolm://box/C:\\work\\x", { server: "box", path: "C:\\work\\x" }],
    ["nolm://box/D:/w", { server: "box", path: "D:/w" }],
    ["nolm://box/\\\\host\\share", { server: "box", path: "\\\\host\\share" }],
  ])("parses %s", (text, parsed) => {
    expect(parsePath(text)).toEqual(parsed);
  });

  it.each([
    ["/srv/x", "box", "nolm://box/srv/x"],
    ["C:\\work", "box", "nolm://box/C:\\work"],
    ["relative/x", "box", "relative/x"],
    ["/srv/x", "local", "/srv/x"],
  ])("qualifies %s for %s", (path, server, qualified) => {
    expect(qualify(path, server)).toBe(qualified);
    if (qualified !== path) expect(parsePath(qualified)).toEqual({ server, path });
  });
});

describe("qualifying records", () => {
  it("qualifies the path fields of records in a list and their snapshots, recording sessions", () => {
    const answer = qualifyRecords([{ sessionId: "s1", cwd: "/w", projectPath: "/p", path: "/f", title: "/not-a-path", snapshot: { cwd: "/s" } }, 7], "box");
    expect(answer).toEqual([
      {
        sessionId: "s1",
        cwd: "nolm://box/w",
        projectPath: "nolm://box/p",
        path: "nolm://box/f",
        title: "/not-a-path",
        snapshot: { cwd: "nolm://box/s" },
      },
      7,
    ]);
    expect(serverOfSession("s1")).toBe("box");
  });

  it("leaves local answers as they are and records nothing", () => {
    expect(qualifyRecords({ sessionId: "s2", cwd: "/w" }, "local")).toEqual({ sessionId: "s2", cwd: "/w" });
    expect(serverOfSession("s2")).toBe("local");
  });
});

describe("session-to-server registry", () => {
  it("notifies only on changes; recording local removes the entry", () => {
    let changes = 0;
    const stop = subscribeRegistry(() => changes++);
    recordSessionServer("a", "local");
    expect(changes).toBe(0);
    recordSessionServer("a", "box");
    recordSessionServer("a", "box");
    expect(changes).toBe(1);
    recordSessionServer("a", "local");
    expect(changes).toBe(2);
    expect(serverOfSession("a")).toBe("local");
    stop();
  });
});

describe("file addresses", () => {
  it("reach this machine's files through the server's /file route with the token, others through the app's scheme", async () => {
    const { browserFileUrl, pageMode, remoteFileUrl } = await import("./page_mode");
    expect(browserFileUrl("ws://127.0.0.1:7317/", "t0k", "/home/a/b c.png")).toBe("http://127.0.0.1:7317/file?token=t0k&path=%2Fhome%2Fa%2Fb+c.png");
    expect(remoteFileUrl("box", "/srv/x.png", false)).toBe("nolmserver://localhost/?server=box&path=%2Fsrv%2Fx.png");
    expect(remoteFileUrl("box", "/srv/x.png", true)).toBe("http://nolmserver.localhost/?server=box&path=%2Fsrv%2Fx.png");
    expect(pageMode("?token=abc&server=ws://127.0.0.1:9")).toEqual({ token: "abc", server: "ws://127.0.0.1:9" });
    expect(pageMode("?token=abc")).toEqual({ token: "abc", server: "ws://127.0.0.1:7317" });
    expect(pageMode("")).toEqual({ token: null, server: "ws://127.0.0.1:7317" });
  });
});

describe("the token out of the address", () => {
  const kept = JSON.stringify({ token: "old", server: "ws://127.0.0.1:5" });
  it.each([
    // the printed address: read, and the bare page put back
    ["?token=abc&server=ws://127.0.0.1:9", null, { token: "abc", server: "ws://127.0.0.1:9" }, ""],
    ["?server=ws://127.0.0.1:9&token=abc&pane=2", null, { token: "abc", server: "ws://127.0.0.1:9" }, "?pane=2"],
    // a newer printed address wins over the tab's copy
    ["?token=abc", kept, { token: "abc", server: "ws://127.0.0.1:7317" }, ""],
    // a reload of the bare page: the tab's copy
    ["", kept, { token: "old", server: "ws://127.0.0.1:5" }, null],
    ["", JSON.stringify({ token: "old" }), { token: "old", server: "ws://127.0.0.1:7317" }, null],
    // nothing usable: the desktop shell's page
    ["", "not json", { token: null, server: "ws://127.0.0.1:7317" }, null],
    ["", JSON.stringify({ token: "" }), { token: null, server: "ws://127.0.0.1:7317" }, null],
    ["", null, { token: null, server: "ws://127.0.0.1:7317" }, null],
  ])("%s with %s in the tab", async (search, stored, mode, bare) => {
    const { takeMode } = await import("./page_mode");
    expect(takeMode(search, stored)).toEqual({ mode, bare });
  });
});

describe("a tab without the token", () => {
  it("opens the page again with a pasted token, its server the page's own", async () => {
    const { takeMode, tokenAddress } = await import("./page_mode");
    const address = new URL(tokenAddress("http://127.0.0.1:4100", "ab c"));
    expect(address.pathname).toBe("/");
    expect(takeMode(address.search, null).mode).toEqual({ token: "ab c", server: "ws://127.0.0.1:4100" });
  });
  it.each([
    [{ token: null, server: "ws://127.0.0.1:7317" }, false, true],
    [{ token: null, server: "ws://127.0.0.1:7317" }, true, false],
    [{ token: "abc", server: "ws://127.0.0.1:9" }, false, false],
  ])("%j with a desktop shell %j reaches no server: %j", async (mode, shell, expected) => {
    const { reachesNoServer } = await import("./page_mode");
    expect(reachesNoServer(mode, shell)).toBe(expected);
  });
});

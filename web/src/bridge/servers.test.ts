import { describe, expect, it } from "vitest";
import { isNetworkFailure, isReachable, nameByServer, serverDisplayName, serverList, serverStatusNote, shownMachines, startServerStores } from "./servers";

const servers = [
  { id: "box", name: "Box", status: "connected", on: true },
  { id: "c1", name: "c1", cloud: true, status: "connecting", on: true },
  { id: "far", name: "Far", status: "disconnected", on: true, error: "refused" },
];

describe("servers", () => {
  it("names machines for display", () => {
    expect(serverDisplayName("local", servers, "Linux x86_64")).toBe("This machine");
    expect(serverDisplayName("local", servers, "MacIntel")).toBe("This Mac");
    expect(serverDisplayName("c1", servers, "Linux")).toBe("Cloud");
    expect(serverDisplayName("box", servers, "Linux")).toBe("Box");
    expect(serverDisplayName("gone", servers, "Linux")).toBe("gone");
    expect(nameByServer("proj", "local", servers, "Linux")).toBe("proj");
    expect(nameByServer("proj", "box", servers, "Linux")).toBe("proj-Box");
    expect(isReachable("local", [])).toBe(true);
    expect(isReachable("box", servers)).toBe(true);
    expect(isReachable("far", servers)).toBe(false);
  });

  it("shows the sessions of every other machine switched on, connected or not", () => {
    expect(shownMachines([...servers, { id: "local", on: true }, { id: "off", status: "connected", on: false }])).toEqual(["box", "c1", "far"]);
    expect(shownMachines([])).toEqual([]);
  });

  it.each([
    [{ id: "a", name: "A", status: "x", on: true, error: "refused" }, false, "A is offline · refused"],
    [{ id: "a", name: "A", status: "connecting", on: true }, false, "A is offline · Reconnecting…"],
    [{ id: "a", name: "A", status: "x", on: false }, false, "A is offline · turned off"],
    [{ id: "a", name: "A", status: "x", on: true, error: "refused" }, true, "You're offline"],
    [{ id: "a", status: "x", on: true, boat: { note: "waking" } }, false, "a is offline · waking"],
    [{ id: "a", status: "connected", on: true }, false, null],
    [{ id: "a", status: "x", cloud: true }, false, null],
  ])("notes %j (offline %s) as %s", (server, offline, note) => {
    expect(serverStatusNote(server, offline)).toBe(note);
  });

  it("counts a failure as the network's only while offline", () => {
    expect(isNetworkFailure("Error connecting to box: DNS error", true)).toBe(true);
    expect(isNetworkFailure("Error connecting to box", false)).toBe(false);
    expect(isNetworkFailure("bad arguments", true)).toBe(false);
  });
});

describe("the server store", () => {
  // The app lists its own entry first, in the answer and in every event.
  const listed = [{ id: "local", name: "local", status: "connected", on: true }, ...servers];

  function fakeApp(answer: () => Promise<unknown>) {
    const handlers = new Map<string, (e: { payload: unknown; server: string }) => void>();
    const call = (cmd: string) => (cmd === "list_servers" ? answer() : Promise.reject(new Error(`unknown command ${cmd}`)));
    const listen = async (event: string, handler: (e: { payload: unknown; server: string }) => void) => {
      handlers.set(event, handler);
      return () => {};
    };
    const emit = (event: string, payload: unknown, server = "local") => handlers.get(event)?.({ payload, server });
    return { call, listen, emit };
  }
  const ids = () => serverList.get().map((s) => s.id);

  it("holds the other machines only, from the list and from each change", async () => {
    serverList.set([]);
    const app = fakeApp(async () => listed);
    await startServerStores(app.call, app.listen);
    await new Promise((r) => setTimeout(r, 0));
    expect(ids()).toEqual(["box", "c1", "far"]);
    app.emit("servers_changed", [
      { id: "local", status: "disconnected" },
      { id: "box", status: "connecting" },
    ]);
    expect(serverList.get()).toEqual([{ id: "box", status: "connecting" }]);
    // Another machine's own list is not this window's.
    app.emit("servers_changed", listed, "box");
    expect(ids()).toEqual(["box"]);
    app.emit("servers_changed", null);
    expect(ids()).toEqual([]);
  });

  it("keeps a change that came before the list's answer", async () => {
    serverList.set([]);
    let answer: (v: unknown) => void = () => {};
    const app = fakeApp(() => new Promise((r) => (answer = r)));
    await startServerStores(app.call, app.listen);
    app.emit("servers_changed", [{ id: "local" }, { id: "far", status: "connected" }]);
    answer(listed);
    await new Promise((r) => setTimeout(r, 0));
    expect(ids()).toEqual(["far"]);
  });
});

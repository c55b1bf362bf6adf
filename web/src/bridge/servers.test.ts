import { describe, expect, it } from "vitest";
import {
  awayNote,
  isNetworkFailure,
  isReachable,
  nameByServer,
  offlineStore,
  serverDisplayName,
  serverList,
  serverStatusNote,
  shownMachines,
  startServerStores,
} from "./servers";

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

  it.each([
    ["a browser's open link", "local", { browserMode: true, link: { kind: "open" } }, null],
    [
      "a browser's closed link",
      "local",
      { browserMode: true, link: { kind: "closed", error: "connection to nolm-serve closed" } },
      "connection to nolm-serve closed",
    ],
    ["a browser's link opening again", "local", { browserMode: true, link: { kind: "connecting" } }, "Connecting to nolm-serve…"],
    ["the window's link to its server", "local", { local: { status: "connected" } }, null],
    ["the window before it heard of its server", "local", { local: {} }, null],
    [
      "the window's server gone",
      "local",
      { local: { status: "disconnected", error: "The server on this machine restarted." } },
      "The server on this machine restarted.",
    ],
    ["the window's server gone, no reason", "local", { local: { status: "disconnected" } }, "This machine's server is not connected"],
    ["a connected machine", "box", {}, null],
    ["a machine that is offline", "far", {}, "Far is offline · refused"],
    ["a cloud machine not connected", "c1", {}, "c1 is not connected"],
    ["a machine no longer listed", "gone", {}, "gone is offline"],
    // The window does not look at the page's own link.
    ["the window, whatever the link", "local", { link: { kind: "closed", error: "x" } }, null],
  ] as const)("hears %s: %s", (_what, id, over, note) => {
    const facts = { browserMode: false, link: { kind: "open" } as const, local: { status: "connected" }, servers, offline: false, ...over };
    expect(awayNote(id, facts)).toBe(note);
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

  it("tells the list's subscribers when the offline flag changes, for the status notes", () => {
    serverList.set(servers);
    let told = 0;
    const stop = serverList.subscribe(() => told++);
    offlineStore.set(!offlineStore.get());
    expect(told).toBe(1);
    expect(serverList.get()).toEqual(servers);
    offlineStore.set(!offlineStore.get());
    stop();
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

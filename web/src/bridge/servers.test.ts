import { describe, expect, it } from "vitest";
import { isNetworkFailure, isReachable, nameByServer, serverDisplayName, serverStatusNote, shownMachines } from "./servers";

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
    expect(shownMachines([...servers, { id: "local", on: true }, { id: "off", status: "connected", on: false }])).toEqual([
      "box",
      "c1",
      "far",
    ]);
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

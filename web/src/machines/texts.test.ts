import { describe, expect, it } from "vitest";
import type { ServerRecord } from "../bridge/servers";
import {
  addressAndToken,
  appendOutput,
  connectionKind,
  listWithAnd,
  maskAddress,
  maskErrorText,
  orgColour,
  orgLetter,
  rowRecovery,
  sameMachineAddress,
  serverStateLine,
  tailscalePrompt,
  unfinishedWarning,
} from "./texts";

const HEX = "ab".repeat(32);

describe("masked address", () => {
  it.each([
    ["ssh -p 2222 deploy@buildbox", "deploy@buil••••"],
    ["deploy@buildbox", "deploy@buil••••"],
    ["ssh buildbox", "buil••••"],
    ["ssh -J jump me@inner.example.com", "me@inne••••"],
    ["wss://relay.nolm.dev/m/abc", "wss://rela••••"],
    ["ws://127.0.0.1:7000", "ws://127.••••"],
    ["https://a@b@host.example/x", "https://a@b@host••••"],
    ["vps", "vps••••"],
    ["", "••••"],
  ])("%s", (line, shown) => expect(maskAddress(line)).toBe(shown));
});

describe("error masking", () => {
  it.each([
    ["could not connect to wss://relay.example.com/m/1: refused", "could not connect to wss://rela••••: refused"],
    ["lost ws://10.0.0.9:7000/ws and ws://box.lan/x", "lost ws://10.0•••• and ws://box.••••"],
    [`bad token ${HEX} here`, "bad token •••• here"],
    ["GET /ws?token=s3cret&x=1 failed", "GET /ws?token=••••&x=1 failed"],
    ["plain failure", "plain failure"],
  ])("%s", (text, shown) => {
    expect(maskErrorText(text)).toBe(shown);
  });

  it("never leaves a token or a key in a shown row error", () => {
    const line = serverStateLine({ id: "s", on: true, status: "disconnected", error: `refused wss://relay.x.dev/?token=${HEX}` }, 0);
    expect(line?.text).not.toContain(HEX);
    expect(line?.text).not.toContain("relay.x.dev");
  });
});

describe("connection kind", () => {
  it.each<[Partial<ServerRecord>, string]>([
    [{ boat: { phase: "running" }, url: "wss://relay.nolm.dev" }, "Boat sandbox"],
    [{ ssh: "ssh deploy@box", url: "ws://127.0.0.1:1" }, "SSH"],
    [{ url: "wss://relay.nolm.dev/m/1" }, "Relay"],
    [{ url: "wss://eu.relay.nolm.dev/m/1" }, "Relay"],
    [{ url: "wss://myrelay.nolm.dev/m/1" }, "Address"],
    [{ url: "ws://10.0.0.2:7000" }, "Address"],
  ])("%j", (server, kind) => expect(connectionKind(server)).toBe(kind));
});

describe("organisation discs", () => {
  it("hashes like a signed 32-bit string hash", () => {
    // "a" → 97 → 97 % 6 = 1; "ab" → 97*31+98 = 3105 → 3.
    expect(orgColour("a")).toBe("orange");
    expect(orgColour("ab")).toBe("violet");
    expect(orgColour("")).toBe("blue");
    // Long ids wrap past 2^31 and must not overflow into floats.
    const long = "org_01HZX3Q4W5E6R7T8Y9U0IOPASD";
    let h = 0;
    for (const c of long) h = (Math.imul(h, 31) + c.charCodeAt(0)) | 0;
    expect(orgColour(long)).toBe(["blue", "orange", "emerald", "violet", "pink", "cyan"][Math.abs(h) % 6]);
  });

  it.each([
    ["  acme ", "A"],
    ["élan", "É"],
    ["", "N"],
    [null, "N"],
  ])("letter of %j", (name, letter) => expect(orgLetter(name)).toBe(letter));
});

describe("state line", () => {
  const now = Date.parse("2026-01-01T10:00:00Z");
  const at = (ms: number) => new Date(now + ms).toISOString();
  it.each<[string, ServerRecord, string | null, boolean?]>([
    ["off shows nothing", { id: "a", on: false, status: "disconnected", error: "x" }, null],
    [
      "resuming first",
      { id: "a", on: true, status: "connecting", boat: { phase: "resuming", warning: true, stopsAt: at(1) } },
      "Resuming… This can take a few minutes.",
    ],
    ["stopped with note", { id: "a", on: true, status: "disconnected", boat: { phase: "stopped", note: "idle" } }, "Stopped · idle"],
    ["stopped", { id: "a", on: true, status: "disconnected", boat: { phase: "stopped" } }, "Stopped"],
    [
      "30 s before the stop is one minute",
      { id: "a", on: true, status: "connected", boat: { phase: "running", warning: true, stopsAt: at(30_000) } },
      "Stops in 1 min",
    ],
    [
      "past the stop is still one",
      { id: "a", on: true, status: "connected", boat: { phase: "running", warning: true, stopsAt: at(-5_000) } },
      "Stops in 1 min",
    ],
    ["rounded up", { id: "a", on: true, status: "connected", boat: { phase: "running", warning: true, stopsAt: at(4 * 60_000 + 1) } }, "Stops in 5 min"],
    ["no warning, no line", { id: "a", on: true, status: "connected", boat: { phase: "running", stopsAt: at(30_000) } }, null],
    ["stage", { id: "a", on: true, status: "connecting", stage: "finding" }, "Finding the server…"],
    ["starting", { id: "a", on: true, status: "connecting", stage: "starting" }, "Starting the server…"],
    ["no stage", { id: "a", on: true, status: "connecting" }, "Connecting…"],
    ["unreachable", { id: "a", on: true, status: "disconnected", error: "Could not reach deploy@box: timed out" }, "Not reachable", true],
    ["sandbox note wins", { id: "a", on: true, status: "disconnected", error: "e", boat: { phase: "running", note: "asleep" } }, "asleep", true],
    ["connected", { id: "a", on: true, status: "connected" }, null],
  ])("%s", (_name, server, text, error) => {
    const line = serverStateLine(server, now);
    expect(line?.text ?? null).toBe(text);
    if (error) expect(line?.error).toBe(true);
  });
});

describe("a server row's Resume and Retry", () => {
  it.each<[string, ServerRecord, { resume: boolean; retry: boolean }]>([
    ["stopped sandbox", { id: "a", on: true, status: "disconnected", boat: { phase: "stopped" } }, { resume: true, retry: false }],
    ["stopped sandbox switched off", { id: "a", on: false, status: "disconnected", boat: { phase: "stopped" } }, { resume: true, retry: false }],
    ["resuming sandbox", { id: "a", on: true, status: "disconnected", boat: { phase: "resuming" } }, { resume: false, retry: false }],
    ["running sandbox, disconnected", { id: "a", on: true, status: "disconnected", boat: { phase: "running" } }, { resume: false, retry: true }],
    ["server disconnected", { id: "a", on: true, status: "disconnected" }, { resume: false, retry: true }],
    ["server off", { id: "a", on: false, status: "disconnected" }, { resume: false, retry: false }],
    ["server connected", { id: "a", on: true, status: "connected" }, { resume: false, retry: false }],
  ])("%s", (_name, server, shown) => {
    expect(rowRecovery(server)).toEqual(shown);
  });
});

describe("texts", () => {
  it("warns of unfinished tasks", () => {
    expect(unfinishedWarning([])).toBeNull();
    expect(unfinishedWarning(["Fix login"])).toBe(
      "1 task here last looked unfinished — running, waiting on you, or with an unmerged PR: “Fix login”. Removing clears them from this device; anything running keeps running there.",
    );
    expect(unfinishedWarning(["a", "b"])).toMatch(/^2 tasks here .*: “a”, “b”\./);
  });

  it.each([
    [[], ""],
    [["git"], "git"],
    [["git", "Node"], "git and Node"],
    [["git", "Node", "gh"], "git, Node and gh"],
  ])("lists %j", (names, text) => expect(listWithAnd(names)).toBe(text));

  it("reads an address and token line", () => {
    expect(addressAndToken(`wss://relay.nolm.dev/m/1 ${HEX}`)).toEqual({ address: "wss://relay.nolm.dev/m/1", token: HEX });
    expect(addressAndToken(`wss://relay.nolm.dev/m/1 ${HEX.slice(1)}`)).toBeNull();
    expect(addressAndToken(`a b ${HEX}`)).toBeNull();
  });

  it.each([
    ["wss://box.ts.net/", "https://box.ts.net", true],
    ["ws://Box.ts.net:80", "https://box.ts.net", true],
    ["wss://other.ts.net", "https://box.ts.net", false],
    // Only ws and wss read as https: a plain http address is another scheme.
    ["http://box.ts.net", "https://box.ts.net", false],
    ["https://box.ts.net", "http://box.ts.net", false],
    ["", "", false],
  ])("compares %j with %j as the same machine: %j", (a, b, same) => expect(sameMachineAddress(a, b)).toBe(same));

  it("writes the Tailscale prompt with the operator step on Linux only", () => {
    const links = { download: "https://ts.example/download", dns: "https://ts.example/dns" };
    const linux = tailscalePrompt("machine", true, links).split("\n");
    expect(linux[0]).toBe("Set up Tailscale on this machine so the Nolm server on it can be reached over my tailnet.");
    expect(linux[1]).toBe("");
    expect(linux[5]).toBe("4. Let my user change Tailscale's settings without sudo: `sudo tailscale set --operator=$USER`.");
    expect(linux[linux.length - 1]).toMatch(/^Don't run `tailscale serve` yourself;/);
    expect(tailscalePrompt("PC", false, links)).not.toContain("--operator");
  });

  it("keeps the last 400 output lines, each whole", () => {
    let lines: string[] = [];
    for (let i = 0; i < 450; i++) lines = appendOutput(lines, `line ${i}\n`);
    expect(lines).toHaveLength(400);
    expect(lines[0]).toBe("line 50");
    expect(lines[399]).toBe("line 449");
    expect(appendOutput([], `${"x".repeat(5000)}\nb`)).toEqual(["x".repeat(5000), "b"]);
  });
});

import { describe, expect, it } from "vitest";
import { createStore } from "../prefs/store";
import { BridgeError } from "../bridge";
import {
  changelogShown,
  compareVersions,
  fetchChangelogOnce,
  highlightsTitle,
  planNotes,
  readChangelog,
  releaseDate,
  releasesFor,
  seenAfterClosing,
  siteMedia,
  type Release,
} from "./changelog";
import { createUpdates, type Channel, type UpdateDeps } from "./updates";
import { updateServers } from "./UpdatePrompts";
import { runnableTarget } from "./ReleaseNotes";

describe("version order", () => {
  const ordered = ["0.9.0", "0.10.0-alpha", "0.10.0-alpha.2", "0.10.0-alpha.10", "0.10.0-beta", "0.10.0-rc.1", "0.10.0", "0.10.1", "1.0.0"];
  it("compares by the three numbers, then a release over its pre-releases, numbers within them numerically", () => {
    for (let i = 0; i < ordered.length; i++) {
      for (let j = 0; j < ordered.length; j++) {
        expect(Math.sign(compareVersions(ordered[i], ordered[j])), `${ordered[i]} vs ${ordered[j]}`).toBe(Math.sign(i - j));
      }
    }
  });
  it("reads a version that does not parse as the oldest", () => {
    expect(compareVersions("banana", "0.0.1")).toBeLessThan(0);
    expect(compareVersions("0.0.1", "1.2")).toBeGreaterThan(0);
  });
});

const release = (version: string, over: Partial<Release> = {}, items: Release["sections"][number]["items"] = [{ title: `${version} item` }]): Release => ({
  version,
  beta: false,
  notify: false,
  sections: [{ kind: "new", items }],
  ...over,
});
const desktop = (title: string, highlight: Record<string, unknown> = {}) => ({ title, highlight: { apps: ["desktop"], ...highlight } });

describe("which release notes show", () => {
  const releases = [
    release("0.36.0", {}, [desktop("Old news")]),
    release("0.38.0", {}, [desktop("**Tabs** for files"), desktop("Split view"), { title: "Not for the app", highlight: { apps: ["web"] } }]),
    release("0.38.1-beta.1", { beta: true }, [desktop("Beta only")]),
    release("0.39.0", { notify: true }, [desktop("From the future")]),
    release("0.37.5", { notify: true }),
  ];
  it("takes every unseen release's desktop highlights when something was seen, never above the running version", () => {
    const plan = planNotes(releases, { seen: "0.37.0", running: "0.38.1", channel: "stable" });
    expect(plan.latest).toBe("0.38.0");
    expect(plan.unseen.map((r) => r.version)).toEqual(["0.38.0", "0.37.5"]);
    expect(plan.highlights.map((h) => h.title)).toEqual(["**Tabs** for files", "Split view"]);
    expect(highlightsTitle(plan.highlights)).toBe("2 new things in Nolm.");
    expect(plan.notify?.version).toBe("0.37.5");
  });
  it("lists the channel's releases with sections in the document's order on the settings page", () => {
    const listed = [...releases, release("0.40.0", { sections: [] })];
    const cases: Array<[Channel, string[]]> = [
      ["stable", ["0.36.0", "0.38.0", "0.39.0", "0.37.5"]],
      ["beta", ["0.36.0", "0.38.0", "0.38.1-beta.1", "0.39.0", "0.37.5"]],
    ];
    for (const [channel, versions] of cases)
      expect(
        changelogShown(listed, channel).map((r) => r.version),
        channel,
      ).toEqual(versions);
  });
  it("counts beta releases only on the beta channel", () => {
    expect(releasesFor(releases, "stable").map((r) => r.version)).not.toContain("0.38.1-beta.1");
    const plan = planNotes(releases, { seen: "0.38.0", running: "0.38.1", channel: "beta" });
    expect(plan.highlights.map((h) => h.title)).toEqual(["Beta only"]);
    expect(highlightsTitle(plan.highlights)).toBe("New in Nolm.");
  });
  it("takes only the newest release when nothing was seen, and a seen running version leaves nothing", () => {
    expect(planNotes(releases, { seen: null, running: "0.38.1", channel: "stable" }).highlights.map((h) => h.title)).toEqual([
      "**Tabs** for files",
      "Split view",
    ]);
    const fresh = planNotes(releases, { seen: "0.38.1", running: "0.38.1", channel: "stable" });
    expect(fresh.highlights).toEqual([]);
    expect(fresh.notify).toBeNull();
    expect(seenAfterClosing(fresh.latest, "0.38.1")).toBe("0.38.1");
    expect(seenAfterClosing("0.38.0", "0.37.0")).toBe("0.38.0");
  });
  it("puts required highlights first, and a remote-access one turns ordinary with its otherwise title when that is off", () => {
    const list = [
      release("0.38.0", {}, [
        desktop("Plain"),
        desktop("Turn on remote access", {
          required: "remote-access",
          otherwise: "Remote access is here",
          otherwiseMedia: [{ kind: "image", url: "https://nolm.dev/off.png" }],
          action: { label: "Open", target: "settings/servers" },
        }),
        desktop("Must read", { required: true }),
      ]),
    ];
    const off = planNotes(list, { seen: "0.37.0", running: "0.38.1", channel: "stable", remoteAccess: false });
    expect(off.needsRemoteAccess).toBe(true);
    expect(off.highlights.map((h) => [h.title, h.required, h.action])).toEqual([
      ["Must read", true, null],
      ["Plain", false, null],
      ["Remote access is here", false, null],
    ]);
    expect(off.highlights[2].media.map((m) => m.url)).toEqual(["https://nolm.dev/off.png"]);
    // a failed read counts as on
    const on = planNotes(list, { seen: "0.37.0", running: "0.38.1", channel: "stable" });
    expect(on.highlights.map((h) => h.title)).toEqual(["Turn on remote access", "Must read", "Plain"]);
    expect(on.highlights[0].action?.target).toBe("settings/servers");
  });
  it("follows only targets it knows, and media only from the site", () => {
    expect(runnableTarget("settings/breaks")).toEqual({ kind: "settings", section: "breaks" });
    expect(runnableTarget("settings/nowhere")).toBeNull();
    expect(runnableTarget("javascript:alert(1)")).toBeNull();
    expect(runnableTarget("http://example.com")).toBeNull();
    expect(
      siteMedia(
        [
          { kind: "image", url: "https://nolm.dev/a.png" },
          { kind: "video", url: "https://cdn.example/b.mp4" },
          { kind: "image", url: "https://nolm.dev.example/c.png" },
        ],
        "https://nolm.dev",
      ).map((m) => m.url),
    ).toEqual(["https://nolm.dev/a.png"]);
  });
  it("reads only the known shapes of the document and writes dates in UTC", () => {
    const doc = readChangelog([
      {
        version: "1.0.0",
        date: "2026-01-05",
        sections: [{ kind: "new", items: [{ title: 3, body: "b", media: [{ url: 1 }, { url: "https://nolm.dev/x.png" }] }, null] }],
      },
      { version: "nope", sections: [] },
      "junk",
    ]);
    expect(doc).toHaveLength(1);
    expect(doc[0].sections[0].items).toEqual([{ title: undefined, body: "b", media: [{ kind: "image", url: "https://nolm.dev/x.png", alt: undefined }] }]);
    expect(releaseDate("2026-01-05")).toBe("Jan 5, 2026");
    expect(releaseDate("5 Jan")).toBe("");
    expect(() => readChangelog({ releases: [] })).toThrow("changelog: not a list of releases");
  });
});

describe("the changelog fetch", () => {
  const deps = (fetch: typeof globalThis.fetch, over: Partial<{ timeoutMs: number; maxBytes: number }> = {}) => ({
    fetch,
    url: "https://nolm.dev/changelog.json",
    timeoutMs: over.timeoutMs ?? 1000,
    maxBytes: over.maxBytes ?? 64,
  });
  it("fails a bad status, a body over the limit, a body that is not JSON and a host that never answers", async () => {
    await expect(fetchChangelogOnce(deps(async () => new Response("no", { status: 503 })))).rejects.toThrow("changelog: 503");
    await expect(fetchChangelogOnce(deps(async () => new Response("[" + " ".repeat(100) + "]")))).rejects.toThrow("changelog: body over 2 MB");
    await expect(fetchChangelogOnce(deps(async () => new Response("{oops")))).rejects.toThrow("changelog: not JSON");
    // never answers: the 20 ms limit here stands for the product's 15 s
    const hang: typeof fetch = (_u, init) =>
      new Promise((_r, reject) => init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
    await expect(fetchChangelogOnce(deps(hang, { timeoutMs: 20 }))).rejects.toThrow("changelog: timed out");
    // a body that trickles forever is cut by the same limit
    const trickle: typeof fetch = async (_u, init) =>
      new Response(
        new ReadableStream({
          pull: (c) => new Promise((r) => setTimeout(() => (init?.signal?.aborted ? c.error(new Error("aborted")) : c.enqueue(new Uint8Array([32])), r()), 5)),
        }),
      );
    await expect(fetchChangelogOnce(deps(trickle, { timeoutMs: 30, maxBytes: 1 << 20 }))).rejects.toThrow("changelog: timed out");
  });
  it("reads a good document", async () => {
    const body = JSON.stringify([{ version: "0.1.0", sections: [] }]);
    const got = await fetchChangelogOnce(deps(async () => new Response(body), { maxBytes: 1024 }));
    expect(got.map((r) => r.version)).toEqual(["0.1.0"]);
  });
});

describe("update checks", () => {
  function fixture() {
    const checks: Array<{ channel: Channel; resolve: () => void; reject: (e: Error) => void }> = [];
    const timers: Array<{ fn: () => void; ms: number }> = [];
    const logged: string[] = [];
    let clock = 0;
    const channel = createStore<Channel>("stable");
    const deps: UpdateDeps = {
      check: (c) => new Promise<void>((resolve, reject) => checks.push({ channel: c, resolve, reject })),
      install: async () => {
        throw new Error("install failed");
      },
      onStatus: () => {},
      onCheckRequested: () => {},
      onFocus: () => {},
      channel,
      now: () => clock,
      setTimeout: (fn, ms) => (timers.push({ fn, ms }), timers.length),
      clearTimeout: () => {},
      setInterval: () => 0,
      log: (line) => logged.push(line),
    };
    return { u: createUpdates(deps), checks, timers, logged, advance: (ms: number) => (clock += ms), channel };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));
  it("runs a second check with the new channel when the channel changes during one", async () => {
    const f = fixture();
    const first = f.u.checkNow();
    f.u.setChannel("beta");
    expect(f.checks.map((c) => c.channel)).toEqual(["stable"]);
    f.checks[0].resolve();
    await flush();
    expect(f.checks.map((c) => c.channel)).toEqual(["stable", "beta"]);
    f.checks[1].resolve();
    await first;
    expect(f.channel.get()).toBe("beta");
  });
  it("shows up to date after a manual check, and idle again 4 s later", async () => {
    const f = fixture();
    const done = f.u.checkNow();
    expect(f.u.get().manual).toBe("checking");
    f.checks[0].resolve();
    await done;
    expect(f.u.get().manual).toBe("up_to_date");
    expect(f.timers.at(-1)?.ms).toBe(4000);
    f.timers.at(-1)!.fn();
    expect(f.u.get().manual).toBe("idle");
  });
  it("shows failed after a failed manual check, and install_failed when installing fails", async () => {
    const f = fixture();
    const done = f.u.checkNow();
    f.checks[0].reject(new Error("offline"));
    await done;
    expect(f.u.get().manual).toBe("failed");
    // Every failed check is logged, a server without the command too.
    const later = f.u.checkNow();
    f.checks[1].reject(new BridgeError("unknown command check_update"));
    await later;
    expect(f.logged).toEqual(["[update check] offline", "[update check] unknown command check_update"]);
    await f.u.install();
    expect(f.u.get().manual).toBe("install_failed");
  });
});

describe("updating the servers with the app", () => {
  it("lists each failure with the server's name, and one that never answers as timed out", async () => {
    const failures = await updateServers(
      ["a", "b", "c"],
      (s) => (s === "a" ? Promise.resolve() : s === "b" ? Promise.reject(new Error("disk full")) : new Promise(() => {})),
      (s) => `Box ${s}`,
      // stands for the 120 s wait
      30,
    );
    expect(failures).toEqual(["Box b: disk full", "Box c: timed out"]);
  });
});

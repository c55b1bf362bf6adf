import { describe, expect, it } from "vitest";
import { createAccountReader, createOrgLinkReader, initials, providerLabel, type AccountDeps, type AccountState } from "../account/accountState";
import { appIcon } from "../apps/openApps";
import { allowedPicture } from "../frame/addresses";
import { platformFlags } from "../frame/platform";
import { radioStep } from "./radio";

describe("radio groups and the tab list", () => {
  it.each([
    ["ArrowRight", 0, 3, 1],
    ["ArrowDown", 2, 3, 0],
    ["ArrowLeft", 0, 3, 2],
    ["ArrowUp", 1, 3, 0],
    ["Home", 2, 3, 0],
    ["End", 0, 3, 2],
    // nothing selected yet: moving starts from the first
    ["ArrowRight", -1, 3, 1],
  ])("%s from %i of %i goes to %i", (key, index, count, expected) => {
    expect(radioStep(key as string, index as number, count as number)).toBe(expected);
  });
  it("ignores other keys and empty groups", () => {
    expect(radioStep("a", 0, 3)).toBeNull();
    expect(radioStep("ArrowRight", 0, 0)).toBeNull();
  });
});

describe("the account chip", () => {
  it.each([
    ["Ada Lovelace", "AL"],
    ["ada", "A"],
    ["  grace  brewster  hopper ", "GH"],
    ["", "?"],
    ["   ", "?"],
    [null, "?"],
    ["émile zola", "ÉZ"],
  ])("draws %j as %j", (name, expected) => {
    expect(initials(name as string | null)).toBe(expected);
  });
  it("names only GitHub and Google, else email", () => {
    expect(providerLabel(["github", "google"])).toBe("GitHub and Google");
    expect(providerLabel(["google"])).toBe("Google");
    expect(providerLabel(["email", "apple"])).toBe("email");
    expect(providerLabel(undefined)).toBe("email");
  });
  it("loads a picture only from the site or the providers' image hosts", () => {
    const site = "https://nolm.dev";
    expect(allowedPicture("https://avatars.githubusercontent.com/u/1?v=4", site)).toBe("https://avatars.githubusercontent.com/u/1?v=4");
    expect(allowedPicture("https://nolm.dev/a.png", site)).toBe("https://nolm.dev/a.png");
    expect(allowedPicture("https://tracker.example/a.png", site)).toBeNull();
    expect(allowedPicture("javascript:alert(1)", site)).toBeNull();
    expect(allowedPicture("data:image/png;base64,AAAA", site)).toBeNull();
    expect(allowedPicture(null, site)).toBeNull();
  });
});

describe("platform flags", () => {
  it.each([
    ["Linux x86_64", "linux", true, "machine"],
    ["Win32", "windows", true, "machine"],
    ["MacIntel", "mac", true, "Mac"],
    ["", null, false, "machine"],
  ])("%j is %j", (text, name, desktop, word) => {
    const f = platformFlags(text as string);
    expect(f.name).toBe(name);
    expect(f.desktop).toBe(desktop);
    expect(f.machineWord).toBe(word);
  });
});

describe("the account reader", () => {
  const state = (name: string | null): AccountState => ({
    user: name ? { id: "u", name } : null,
    signingIn: null,
    finishing: false,
    error: null,
    emailOff: false,
  });
  function fixture() {
    const reads: Array<{ resolve: (s: AccountState) => void; reject: (e: Error) => void }> = [];
    let changed: (() => void) | null = null;
    let connected: (() => void) | null = null;
    let tick: (() => void) | null = null;
    let intervals = 0;
    const deps: AccountDeps = {
      read: () => new Promise((resolve, reject) => reads.push({ resolve, reject })),
      onChanged: async (h) => {
        changed = h;
        return () => (changed = null);
      },
      onConnected: (h) => {
        connected = h;
        return () => (connected = null);
      },
      setInterval: (fn, ms) => {
        expect(ms).toBe(60_000);
        tick = fn;
        intervals++;
        return intervals;
      },
      clearInterval: () => (tick = null),
    };
    return {
      reader: createAccountReader(deps),
      reads,
      fire: { changed: () => changed?.(), connected: () => connected?.(), tick: () => tick?.() },
      live: () => tick !== null,
    };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it("reads on the first subscriber, on each event, reconnect and tick, and stops with the last", async () => {
    const f = fixture();
    const off = f.reader.subscribe(() => {});
    await flush();
    expect(f.reads).toHaveLength(1);
    f.fire.changed();
    f.fire.connected();
    f.fire.tick();
    expect(f.reads).toHaveLength(4);
    off();
    expect(f.live()).toBe(false);
  });
  it("keeps only the newest of overlapping answers, and a failed read leaves no account", async () => {
    const f = fixture();
    f.reader.subscribe(() => {});
    f.fire.changed();
    f.reads[1].resolve(state("New"));
    await flush();
    f.reads[0].resolve(state("Old"));
    await flush();
    expect(f.reader.get().state?.user?.name).toBe("New");
    f.fire.tick();
    f.reads[2].reject(new Error("account: offline"));
    await flush();
    expect(f.reader.get()).toEqual({ state: null, failure: "account: offline", settled: true });
  });
});

describe("the organisation link beside the chip", () => {
  it("is read like the account: at the first look, on its event, on reconnect and every 60 s", async () => {
    const answers: unknown[] = [{ linked: false }, { linked: true }, { linked: true }, { linked: false }];
    let reads = 0;
    let changed: (() => void) | null = null;
    let connected: (() => void) | null = null;
    let tick: (() => void) | null = null;
    const reader = createOrgLinkReader({
      read: async () => answers[reads++],
      onChanged: async (h) => {
        changed = h;
        return () => (changed = null);
      },
      onConnected: (h) => {
        connected = h;
        return () => (connected = null);
      },
      setInterval: (fn, ms) => {
        expect(ms).toBe(60_000);
        tick = fn;
        return 1;
      },
      clearInterval: () => (tick = null),
    });
    const flush = () => new Promise((r) => setTimeout(r, 0));
    const off = reader.subscribe(() => {});
    await flush();
    expect(reader.get().state).toBe(false);
    (tick as (() => void) | null)?.();
    await flush();
    expect(reader.get().state).toBe(true);
    (changed as (() => void) | null)?.();
    (connected as (() => void) | null)?.();
    await flush();
    expect(reads).toBe(4);
    expect(reader.get().state).toBe(false);
    off();
    expect(tick).toBeNull();
  });
});

describe("an app's icon in the open-with menu", () => {
  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    [null, null],
    [undefined, null],
    ["https://example.com/icon.png", null],
    ["data:image/svg+xml;base64,PHN2Zz4=", null],
  ])("%j shows as %j", (icon, shown) => {
    expect(appIcon({ icon: icon as string | null | undefined })).toBe(shown);
  });
});

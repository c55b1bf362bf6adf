import { describe, expect, it } from "vitest";
import { BridgeError } from "../bridge/errors";
import { chosenFor, createOpenApps, editorTarget, type Chooser, type OpenApp } from "./openApps";

const CODE: OpenApp = { name: "Code", path: "/usr/bin/code", kind: "editor", folders: true };
const FILES: OpenApp = { name: "Files", path: "/usr/bin/nautilus", kind: "files", folders: true };
const XTERM: OpenApp = { name: "XTerm", path: "/usr/bin/xterm", kind: "terminal", folders: true };
const KONSOLE: OpenApp = { name: "Konsole", path: "/usr/bin/konsole", kind: "terminal", folders: true };

function fixture(opts: { list?: () => Promise<OpenApp[]>; open?: () => Promise<unknown>; stored?: Partial<Record<Chooser, string>> } = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const reveals: [string, number | undefined][] = [];
  const logs: string[] = [];
  const apps = createOpenApps({
    call: <T>(cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "list_open_apps") return (opts.list ?? (() => Promise.resolve([CODE, FILES, XTERM])))() as Promise<T>;
      return (opts.open ?? (() => Promise.resolve(null)))() as Promise<T>;
    },
    stored: (c) => opts.stored?.[c] ?? null,
    reveal: (path, line) => reveals.push([path, line]),
    log: (text) => logs.push(text),
  });
  return { apps, calls, reveals, logs };
}

describe("the app choosers", () => {
  const all = [CODE, FILES, XTERM, KONSOLE];
  it.each<[Chooser, string | null, string | undefined]>([
    ["files", "/usr/bin/code", "Code"],
    // a stored app that is no longer installed falls back to the file manager
    ["files", "/opt/gone/editor", "Files"],
    ["files", null, "Files"],
    // a terminal is not a choice for files
    ["files", "/usr/bin/xterm", "Files"],
    ["folders", null, "Code"],
    ["folders", "/usr/bin/nautilus", "Files"],
    ["terminal", null, "XTerm"],
    ["terminal", "/usr/bin/konsole", "Konsole"],
    ["terminal", "/usr/bin/code", "XTerm"],
  ])("%s with %s stored is %s", (chooser, stored, name) => {
    expect(chosenFor(chooser, all, stored)?.name).toBe(name);
  });
  it("has no choice when nothing fits", () => {
    expect(chosenFor("terminal", [CODE, FILES], null)).toBeNull();
    expect(chosenFor("files", [XTERM], null)).toBeNull();
  });
});

describe("editor line links", () => {
  it.each([
    ["/Applications/Visual Studio Code.app", "vscode://file/home/a%20b/x.ts:4"],
    ["/Applications/Zed Preview.app", "zed-preview://file/home/a%20b/x.ts:4"],
    ["/Applications/MacVim.app", "mvim://open?url=file:///home/a%20b/x.ts&line=4"],
    // no Linux program has a bundle name: the plain path
    ["/usr/bin/code", "/home/a b/x.ts"],
  ])("%s gets %s", (path, target) => {
    expect(editorTarget({ name: "E", path, kind: "editor" }, "/home/a b/x.ts", 4)).toBe(target);
  });
  it("gives the plain path without a line", () => {
    expect(editorTarget({ name: "E", path: "/Applications/Cursor.app", kind: "editor" }, "/x.ts")).toBe("/x.ts");
  });
});

describe("opening a file", () => {
  it("opens the file in the stored editor", async () => {
    const f = fixture({ stored: { files: "/usr/bin/code" } });
    await f.apps.openFile("/r/a.ts", 3);
    expect(f.calls.at(-1)).toEqual(["open_in_app", { appPath: "/usr/bin/code", path: "/r/a.ts" }]);
    expect(f.reveals).toEqual([]);
  });

  it("reveals the file when the stored app is gone", async () => {
    const f = fixture({ stored: { files: "/opt/gone" } });
    await f.apps.openFile("/r/a.ts");
    expect(f.calls.map((c) => c[0])).toEqual(["list_open_apps"]);
    expect(f.reveals).toEqual([["/r/a.ts", undefined]]);
  });

  it("logs a failed open and reveals the file instead", async () => {
    const f = fixture({ stored: { files: "/usr/bin/code" }, open: () => Promise.reject(new BridgeError("spawn failed")) });
    await f.apps.openFile("/r/a.ts");
    expect(f.logs).toEqual(["failed to open /r/a.ts in Code: spawn failed"]);
    expect(f.reveals).toEqual([["/r/a.ts", undefined]]);
  });

  it("opens the page's own view with the line where the machine has no apps", async () => {
    const f = fixture({ stored: { files: "/usr/bin/code" }, list: () => Promise.reject(new BridgeError("unknown command list_open_apps")) });
    await f.apps.openFile("/r/a.ts", 40);
    expect(f.reveals).toEqual([["/r/a.ts", 40]]);
    expect(f.logs).toEqual([]);
    expect(f.apps.unavailable()).toBe(true);
  });

  it("opens a folder or terminal with its chooser's app", async () => {
    const f = fixture({ stored: { terminal: "/usr/bin/xterm" } });
    await f.apps.openWith("terminal", null, "/r");
    expect(f.calls.at(-1)).toEqual(["open_in_app", { appPath: "/usr/bin/xterm", path: "/r" }]);
    await f.apps.openWith("folders", FILES, "/r");
    expect(f.calls.at(-1)).toEqual(["open_in_app", { appPath: "/usr/bin/nautilus", path: "/r" }]);
  });
});

describe("the app list", () => {
  it("shares one call between concurrent readers", async () => {
    let answer!: (list: OpenApp[]) => void;
    const f = fixture({ list: () => new Promise((r) => (answer = r)) });
    const both = Promise.all([f.apps.read(), f.apps.read()]);
    answer([CODE]);
    expect(await both).toEqual([[CODE], [CODE]]);
    expect(f.calls).toHaveLength(1);
    expect(f.apps.appsToOpen()).toEqual([CODE]);
  });

  it("keeps the previous list when a read fails, and logs it", async () => {
    let fail = false;
    const f = fixture({ list: () => (fail ? Promise.reject(new BridgeError("boom")) : Promise.resolve([CODE, FILES])) });
    await f.apps.read();
    fail = true;
    expect(await f.apps.read()).toEqual([CODE, FILES]);
    expect(f.logs).toEqual(["failed to list the apps that can open a path: boom"]);
  });
});

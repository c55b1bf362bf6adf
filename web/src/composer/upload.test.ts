import { describe, expect, it } from "vitest";

import { qualify } from "../bridge";
import { droppedAttachments, holdForMachine, pastedAttachments, pickAttachments, pickedPaths, uploadToMachine, type UploadDeps } from "./attach";
import { composerState, type Attachment } from "./state";
import { ATTACH_LIMIT, ON_OTHER_SERVER, OVER_LIMIT } from "./text";

// A fake of the desktop's upload: each local file lands under /far/up on
// the target, with one progress event of half its size on the way.
function fakeUploads(fail: Record<string, string> = {}) {
  const asked: Record<string, unknown>[] = [];
  let progress: ((e: { payload: unknown }) => void) | null = null;
  const deps: UploadDeps = {
    call: async <T>(cmd: string, args: Record<string, unknown>, server?: string) => {
      asked.push({ cmd, ...args, via: server });
      progress?.({ payload: { id: args.id, sent: 50, total: 100 } });
      if (fail[String(args.path)]) throw new Error(fail[String(args.path)]);
      return `/far/up/${String(args.path).split("/").pop()}` as T;
    },
    listen: async <P>(event: string, handler: (e: { payload: P }) => void) => {
      if (event === "upload_progress") progress = handler as (e: { payload: unknown }) => void;
      return () => {
        progress = null;
      };
    },
  };
  return { deps, asked, listening: () => progress !== null };
}

const chip = (path: string, size = 10): Attachment => ({ path, name: path.split("/").pop()!, size });

describe("attachments of a message to another machine", () => {
  it("copies this machine's files there, with the share done over all of them, and keeps a file already there", async () => {
    const up = fakeUploads();
    const heard: number[] = [];
    const paths = ["/home/me/a.png", qualify("/srv/notes.md", "box"), "/home/me/b.txt"];
    expect(await uploadToMachine("box", paths, "s1", (p) => heard.push(p), up.deps)).toEqual(["/far/up/a.png", "/srv/notes.md", "/far/up/b.txt"]);
    expect(up.asked).toEqual([
      { cmd: "upload_attachment", server: "box", path: "/home/me/a.png", id: "s1\n1", via: "local" },
      { cmd: "upload_attachment", server: "box", path: "/home/me/b.txt", id: "s1\n2", via: "local" },
    ]);
    expect(heard).toEqual([0, 25, 50, 75, 100]);
    expect(up.listening()).toBe(false);
  });

  it("sends paths to this machine as they are, and fails as the upload fails", async () => {
    const up = fakeUploads({
      "/home/me/refused.txt": "Could not upload refused.txt (413 Payload Too Large). Update Nolm on the server if it is older than this app.",
    });
    expect(await uploadToMachine("local", ["/home/me/a.png"], "s1", () => {}, up.deps)).toEqual(["/home/me/a.png"]);
    expect(up.asked).toEqual([]);
    await expect(uploadToMachine("box", ["/home/me/refused.txt"], "s1", () => {}, up.deps)).rejects.toThrow("Could not upload refused.txt (413");
    expect(up.listening()).toBe(false);
  });

  it.each<[string, Attachment, string, string | undefined]>([
    ["a file of a third machine", chip(qualify("/srv/x.txt", "other")), "box", ON_OTHER_SERVER],
    ["another machine's file for this one", chip(qualify("/srv/x.txt", "box")), "local", ON_OTHER_SERVER],
    ["a file over 100 MB", chip("/home/me/big.bin", ATTACH_LIMIT + 1), "box", OVER_LIMIT],
    ["a file of exactly 100 MB", chip("/home/me/exact.bin", ATTACH_LIMIT), "box", undefined],
    ["a large file for this machine", chip("/home/me/big.bin", ATTACH_LIMIT + 1), "local", undefined],
    ["the target's own file", chip(qualify("/srv/x.txt", "box")), "box", undefined],
  ])("before sending, %s", (_, file, target, why) => {
    composerState.setFiles("k", [file]);
    expect(holdForMachine("k", [file], target)).toBe(why !== undefined);
    expect(composerState.files("k")[0].error).toBe(why);
  });
});

describe("attaching in the desktop window", () => {
  const reads = (answers: Record<string, unknown>) => {
    const asked: unknown[] = [];
    return {
      asked,
      deps: {
        call: async <T>(cmd: string, args: Record<string, unknown>, server?: string) => {
          asked.push([cmd, args, server]);
          const a = answers[cmd];
          if (a instanceof Error) throw a;
          if (cmd === "upload_attachment") return `/data/uploads/${String(args.path).split("/").pop()}` as T;
          if (cmd === "read_attachments") return (args.paths as string[]).map((p) => ({ path: p, name: p.split("/").pop(), size: 3, preview: null })) as T;
          return a as T;
        },
      },
    };
  };

  it.each([
    [null, []],
    ["/home/me/project", ["/home/me/project"]],
    [
      ["/home/me/a", "/home/me/b"],
      ["/home/me/a", "/home/me/b"],
    ],
  ] as const)("reads the picker's answer %j as the paths %j", (picked, paths) => {
    expect(pickedPaths(picked as string[] | string | null)).toEqual(paths);
  });

  it("picks several files with the picker titled Attach files and copies them into the served uploads", async () => {
    const r = reads({ pick_paths: ["/home/me/a.png", "/home/me/b.txt"] });
    expect((await pickAttachments(r.deps)).map((c) => c.path)).toEqual(["/data/uploads/a.png", "/data/uploads/b.txt"]);
    expect(r.asked.slice(0, 3)).toEqual([
      ["pick_paths", { title: "Attach files", directory: false, multiple: true }, "local"],
      ["upload_attachment", { server: "local", path: "/home/me/a.png", id: "pick\n1" }, "local"],
      ["upload_attachment", { server: "local", path: "/home/me/b.txt", id: "pick\n2" }, "local"],
    ]);
    expect(await pickAttachments(reads({ pick_paths: null }).deps)).toEqual([]);
    expect((await pickAttachments(reads({ pick_paths: "/home/me/one.md" }).deps)).map((c) => c.path)).toEqual(["/data/uploads/one.md"]);
    const refused = await pickAttachments(
      reads({ pick_paths: ["/home/me/big.iso"], upload_attachment: new Error("big.iso is over 100MB, the most a remote server takes.") }).deps,
    );
    expect(refused).toEqual([{ path: "/home/me/big.iso", name: "big.iso", size: 0, error: "big.iso is over 100MB, the most a remote server takes." }]);
  });

  it.each<[string, unknown, string[]]>([
    ["copied files", ["/home/me/shot.png"], ["/home/me/shot.png"]],
    ["text only", [], []],
    ["a clipboard the app cannot read", new Error("could not read the clipboard"), []],
  ])("makes a paste of %s into attachments or leaves it text", async (_, answer, paths) => {
    expect((await pastedAttachments(reads({ paste_attachments: answer }).deps)).map((c) => c.path)).toEqual(paths);
  });

  const composerBox = { left: 100, top: 500, right: 900, bottom: 700 };
  it.each<[string, unknown, string[]]>([
    ["on the composer", { paths: ["/home/me/a.png", "/home/me/b c.txt"], position: { x: 400, y: 600 } }, ["/data/uploads/a.png", "/data/uploads/b c.txt"]],
    ["on its top left corner", { paths: ["/home/me/a.png"], position: { x: 100, y: 500 } }, ["/data/uploads/a.png"]],
    ["just past its right edge", { paths: ["/home/me/a.png"], position: { x: 900, y: 600 } }, []],
    ["above it, on the timeline", { paths: ["/home/me/a.png"], position: { x: 400, y: 200 } }, []],
    ["without a position", { paths: ["/home/me/a.png"] }, []],
    ["without paths", { position: { x: 400, y: 600 } }, []],
  ])("attaches a drop on the window %s by copying its files into the served uploads", async (_, payload, paths) => {
    const r = reads({});
    expect((await droppedAttachments(payload, composerBox, r.deps)).map((c) => c.path)).toEqual(paths);
    if (paths.length) expect(r.asked[0]).toEqual(["upload_attachment", { server: "local", path: "/home/me/a.png", id: "drop\n1" }, "local"]);
    else expect(r.asked).toEqual([]);
  });
});

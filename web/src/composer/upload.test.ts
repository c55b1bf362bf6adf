import { describe, expect, it } from "vitest";

import { qualify } from "../bridge";
import { uploadForMachine, type UploadDeps } from "./attach";
import { composerState, type Attachment } from "./state";
import { ATTACH_LIMIT, ON_OTHER_SERVER, OVER_LIMIT } from "./text";

// A fake of the desktop's upload: each local file lands under /far/up on
// the target, with one progress event of half its size on the way.
function fakeUploads(fail: Record<string, string> = {}) {
  const asked: Record<string, unknown>[] = [];
  const seen: (number | undefined)[] = [];
  let progress: ((e: { payload: unknown }) => void) | null = null;
  const deps: UploadDeps = {
    call: async <T>(cmd: string, args: Record<string, unknown>, server?: string) => {
      asked.push({ cmd, ...args, via: server });
      progress?.({ payload: { id: args.id, sent: 50, total: 200 } });
      seen.push(composerState.files("k").find((f) => f.path === args.path)?.uploading);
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
  return { deps, asked, seen, listening: () => progress !== null };
}

const chip = (path: string, size = 10): Attachment => ({ path, name: path.split("/").pop()!, size });

describe("attachments of a message to another machine", () => {
  it("uploads this machine's files there, with their progress, and sends the paths it answers", async () => {
    const files = [chip("/home/me/a.png"), chip(qualify("/srv/notes.md", "box"))];
    composerState.setFiles("k", files);
    const up = fakeUploads();
    expect(await uploadForMachine("k", files, "box", up.deps)).toEqual(["/far/up/a.png", "/srv/notes.md"]);
    expect(up.asked).toEqual([{ cmd: "upload_attachment", server: "box", path: "/home/me/a.png", id: "k\n1", via: "local" }]);
    expect(up.seen).toEqual([25]);
    expect(composerState.files("k").map((f) => [f.uploading, f.error])).toEqual([
      [undefined, undefined],
      [undefined, undefined],
    ]);
    expect(up.listening()).toBe(false);
  });

  it.each<[string, Attachment, string]>([
    ["a file of a third machine", chip(qualify("/srv/x.txt", "other")), ON_OTHER_SERVER],
    ["a file over 100 MB", chip("/home/me/big.bin", ATTACH_LIMIT + 1), OVER_LIMIT],
    [
      "an upload the machine refuses",
      chip("/home/me/refused.txt"),
      "Could not upload refused.txt (413 Payload Too Large). Update Nolm on the server if it is older than this app.",
    ],
  ])("holds the message back for %s, saying why on its chip", async (_, file, why) => {
    composerState.setFiles("k", [file]);
    const up = fakeUploads({ "/home/me/refused.txt": why });
    expect(await uploadForMachine("k", [file], "box", up.deps)).toBeNull();
    expect(composerState.files("k")[0].error).toBe(why);
  });

  it("takes a file of exactly 100 MB, and sends this machine's files to it as they are", async () => {
    const exact = chip("/home/me/exact.bin", ATTACH_LIMIT);
    composerState.setFiles("k", [exact]);
    const up = fakeUploads();
    expect(await uploadForMachine("k", [exact], "box", up.deps)).toEqual(["/far/up/exact.bin"]);
    const here = fakeUploads();
    expect(await uploadForMachine("k", [chip("/home/me/a.png", ATTACH_LIMIT + 1)], "local", here.deps)).toEqual(["/home/me/a.png"]);
    expect(here.asked).toEqual([]);
    const far = chip(qualify("/srv/x.txt", "box"));
    composerState.setFiles("k", [far]);
    expect(await uploadForMachine("k", [far], "local", here.deps)).toBeNull();
    expect(composerState.files("k")[0].error).toBe(ON_OTHER_SERVER);
  });
});

import { describe, expect, it } from "vitest";
import { iconIdFor, type IconManifest } from "./icons";

const manifest: IconManifest = {
  file: "file",
  folder: "folder",
  fileNames: { ".gitignore": "git", Makefile: "makefile", "readme.md": "readme" },
  fileExtensions: { "tar.gz": "tarball", gz: "zip", ts: "typescript", "d.ts": "typescript-def" },
  folderNames: { src: "folder-src", ".github": "folder-github" },
};

describe("file icons", () => {
  it.each([
    // the longer extension first, then the last one
    ["archive.tar.gz", false, "tarball"],
    ["backup.gz", false, "zip"],
    ["x.tar.gz", false, "tarball"],
    ["types.d.ts", false, "typescript-def"],
    ["main.ts", false, "typescript"],
    // extensions are looked up as written
    ["ARCHIVE.TAR.GZ", false, "file"],
    ["backup.GZ", false, "file"],
    // a name listed in lower case matches whatever its case
    [".GITIGNORE", false, "git"],
    ["README.md", false, "readme"],
    ["Makefile", false, "makefile"],
    ["/repo/sub/.gitignore", false, "git"],
    ["page.HTML", false, "html"],
    ["tool.js", false, "javascript"],
    ["notes", false, "file"],
    ["src", true, "folder-src"],
    ["SRC", true, "folder-src"],
    ["/repo/.github/", true, "folder-github"],
    ["whatever", true, "folder"],
  ])("%s (folder %s) is %s", (name, dir, want) => {
    expect(iconIdFor(manifest, name as string, dir as boolean)).toBe(want);
  });

  it("falls back to the plain icons before the manifest is read", () => {
    expect(iconIdFor(null, "src", true)).toBe("folder");
    expect(iconIdFor(null, "a.rs", false)).toBe("file");
    expect(iconIdFor(null, "a.ts", false)).toBe("typescript");
  });
});

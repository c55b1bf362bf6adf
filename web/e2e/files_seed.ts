// A repository of a few languages and sizes for the files view, seeded into
// web-list's data directory.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { git, seedHome, type Seeded } from "./list_seed";

export interface FilesSeed extends Seeded {
  files: Record<string, string>;
}

export const TABLE_DOC = `# Notes

| name | note |
| --- | --- |
| alpha | one, two |
| beta | plain |

\`\`\`mermaid
graph TD; A-->B;
\`\`\`

\`\`\`ts
const a: number = 1; // one
\`\`\`

$$e = mc^2$$

![picture](pic.png)
`;

// Outside HTML that would run, frame, style or leave the page.
export const HOSTILE_DOC = [
  "# Hostile",
  "<script>window.__pwned = 1</script>",
  '<img src="nope.png" onerror="window.__pwned = 2">',
  '<a href="javascript:window.__pwned = 3">js link</a>',
  '<iframe src="https://example.com/"></iframe>',
  "<style>body { display: none }</style>",
  '<svg onload="window.__pwned = 4"></svg>',
  '<details open onclick="window.__pwned = 5"><summary>More</summary>inside</details>',
  "[md js](javascript:window.__pwned=6)",
  "Press <kbd>K</kbd> and <b>bold</b>.",
  '```mermaid\ngraph TD; A["<img src=x onerror=window.__pwned=7>"]-->B;\nclick A call eval("window.__pwned=8")\n```',
  "$$\\href{javascript:window.__pwned=10}{x}$$",
].join("\n\n");

// A 1×1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64");

export function seedFiles(): FilesSeed {
  const seed = seedHome();
  const repo = seed.repo;
  const files: Record<string, string> = {};
  const put = (rel: string, body: string | Buffer) => {
    mkdirSync(join(repo, rel, ".."), { recursive: true });
    writeFileSync(join(repo, rel), body);
    files[rel] = join(repo, rel);
  };
  const ts = Array.from({ length: 120 }, (_, i) => `export const value${i + 1}: number = ${i + 1}; // line ${i + 1}`).join("\n");
  put("src/a.ts", ts + "\n");
  put("src/b.ts", "export const b = 'b';\n");
  put("src/c.ts", "export const c = 'c';\n");
  put("src/main.cpp", '#include <cstdio>\nint main() {\n  std::puts("hi");\n  return 0;\n}\n');
  put("tools/run.py", "def main():\n    print('hi')\n\nif __name__ == '__main__':\n    main()\n");
  put("docs/notes.md", TABLE_DOC);
  put("docs/pic.png", PNG);
  put("docs/pic2.png", PNG);
  put("docs/gallery.md", "# Pictures\n\n![first](pic.png) ![second](./pic2.png)\n");
  put("docs/front.md", "---\ntitle: Front\n---\n\n# One\n\ntext\n\n# Two\n\nmore\n");
  put("docs/hostile.md", HOSTILE_DOC);
  // A thirty-second clip where the page may play files from: the attachments.
  const clip = join(seed.home, "attachments", "clip.webm");
  mkdirSync(join(seed.home, "attachments"), { recursive: true });
  execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=30:size=64x48:rate=5", "-c:v", "libvpx", "-y", clip], {
    timeout: 60_000,
  });
  put("docs/media.md", `# Media\n\n![clip](${clip})\n\n![picture](pic.png)\n`);
  put("page.html", "<!doctype html>\n<script>window.__pwned = 9</script>\n<p>hello</p>\n");
  // 100,000 lines just under the 4 MiB text limit, and one over the limit
  const line = "x".repeat(33);
  put("big4.txt", Array.from({ length: 100_000 }, (_, i) => `${String(i + 1).padStart(6, "0")} ${line}`).join("\n") + "\n");
  put("big5.txt", "y".repeat(5_000_000));
  put("docs/big.md", "# Big\n\n" + "word ".repeat(230_000) + "\n");
  git(repo, "add", ".");
  git(repo, "commit", "-q", "-m", "files");
  return { ...seed, files };
}

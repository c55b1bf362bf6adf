import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";

import { Markdown } from "./Markdown";
import { decodeEntities, imageSource, linkDestination, splitPaths } from "./render";

const html = (text: string) => renderToStaticMarkup(<Markdown text={text} />);

// Agent text that would run, frame or leave the page if it were markup.
export const HOSTILE_TEXTS = [
  "Done <script>window.__pwned = 1</script> here",
  '<img src="x" onerror="window.__pwned = 2">',
  '[click me](javascript:window.__pwned=3) and <a href="javascript:window.__pwned=4">raw</a>',
  '<iframe src="https://example.com/"></iframe>\n\nafter',
];

describe("markdown view", () => {
  it("keeps raw HTML as text and draws no event attributes or other schemes", () => {
    for (const text of HOSTILE_TEXTS) {
      const out = html(text);
      expect(out).not.toMatch(/<script|<iframe|<img[^>]*onerror|href="javascript:|<a href="javascript/i);
      expect(out).not.toMatch(/\son[a-z]+="/i);
    }
    expect(html(HOSTILE_TEXTS[0])).toContain("&lt;script&gt;window.__pwned = 1&lt;/script&gt;");
    expect(html(HOSTILE_TEXTS[3])).toContain("&lt;iframe");
    // the link's text stays, without a link
    expect(html(HOSTILE_TEXTS[2])).toContain("<p>click me and &lt;a href=");
  });

  // The page's policy would block an outside image after drawing it.
  it("shows an image from the web as a link with its address", () => {
    const web = html("![chart](https://e.com/c.png)");
    expect(web).not.toContain("<img");
    expect(web).toMatch(/<a [^>]*href="https:\/\/e.com\/c.png"[^>]*>https:\/\/e.com\/c.png<\/a>/);
    expect(web).toContain('title="chart"');
  });

  it("draws the usual blocks", () => {
    const out = html("# Title\n\nSome **bold** and `co<de>`.\n\n- a\n- b\n\n```ts\nlet x = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> quote");
    expect(out).toContain("<h1>");
    expect(out).toContain("<strong>bold</strong>");
    expect(out).toContain('<code class="md-code">co&lt;de&gt;</code>');
    expect(out).toContain("<li>a</li>");
    expect(out).toContain('<pre data-lang="ts"><code>let x = 1;</code></pre>');
    expect(out).toContain("<table>");
    expect(out).toContain("<blockquote>");
  });

  it("links web addresses and file paths, and images only from the web or a file", () => {
    const out = html("See https://example.com/docs and [the page](http://e.com) or src/app/main.tsx:12.");
    expect(out).toContain('href="https://example.com/docs"');
    expect(out).toContain('rel="noreferrer noopener"');
    expect(out).toContain('title="src/app/main.tsx:12"');
    expect(linkDestination("mailto:a@b.c")).toEqual({ kind: "web", href: "mailto:a@b.c" });
    expect(linkDestination("javascript:alert(1)")).toEqual({ kind: "none" });
    expect(linkDestination("data:text/html,x")).toEqual({ kind: "none" });
    expect(linkDestination("vbscript:x")).toEqual({ kind: "none" });
    expect(linkDestination("/repo/a.ts#L4")).toEqual({ kind: "file", path: "/repo/a.ts", line: 4 });
    expect(linkDestination("file:///repo/a%20b.ts")).toEqual({ kind: "file", path: "/repo/a b.ts" });
    const url = (p: string) => `/file?path=${encodeURIComponent(p)}`;
    expect(imageSource("https://e.com/a.png", url)).toBe("https://e.com/a.png");
    expect(imageSource("/home/u/shot.png", url)).toBe("/file?path=%2Fhome%2Fu%2Fshot.png");
    expect(imageSource("javascript:x", url)).toBeNull();
    expect(imageSource("data:image/svg+xml,<svg onload=x>", url)).toBeNull();
  });

  it("finds file paths in plain text and decodes entities", () => {
    expect(splitPaths("edit ./a/b.ts and /etc/hosts.conf, not v1.2 or e.g.")).toEqual([
      { text: "edit " },
      { text: "./a/b.ts", path: "./a/b.ts" },
      { text: " and " },
      { text: "/etc/hosts.conf", path: "/etc/hosts.conf" },
      { text: ", not v1.2 or e.g." },
    ]);
    expect(decodeEntities("a &amp; b &lt;c&gt; &#x41;&#66; &bogus;")).toBe("a & b <c> AB &bogus;");
  });
});

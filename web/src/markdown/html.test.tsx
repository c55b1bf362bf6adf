import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { allowedTree, htmlNodes, type HtmlNode } from "./html";

// Parsed nodes as a DOMParser would give them.
const text = (t: string): HtmlNode => ({ nodeType: 3, nodeName: "#text", textContent: t, childNodes: [] });
const el = (name: string, attrs: Record<string, string>, ...children: HtmlNode[]): HtmlNode => ({
  nodeType: 1,
  nodeName: name.toUpperCase(),
  textContent: null,
  childNodes: children,
  getAttribute: (n) => attrs[n] ?? null,
});
const body = (...children: HtmlNode[]) => el("body", {}, ...children);

const rules = {
  link: (href: string, children: unknown[]) => (href.startsWith("https://") ? <a href={href}>{children as never}</a> : <>{children as never}</>),
  image: (src: string) => (src.startsWith("/") ? `/file?path=${src}` : null),
  text: (t: string) => t,
};
const draw = (node: HtmlNode) => renderToStaticMarkup(<>{htmlNodes(node, rules, "k")}</>);

describe("outside HTML", () => {
  it.each([
    ["script", body(el("script", {}, text("window.__pwned = 1")))],
    ["iframe", body(el("iframe", { src: "https://example.com/" }))],
    ["style", body(el("style", {}, text("body{display:none}")))],
    ["svg", body(el("svg", { onload: "x()" }))],
    ["an element nested in an allowed one", body(el("b", {}, el("script", {}, text("x"))))],
    ["a comment", body({ nodeType: 8, nodeName: "#comment", textContent: "x", childNodes: [] })],
  ])("keeps the whole piece as text with %s", (_, tree) => {
    expect(allowedTree(tree)).toBe(false);
  });

  it("draws the allowed elements without their other attributes", () => {
    const tree = body(
      el("details", { open: "", onclick: "x()" }, el("summary", { style: "color:red" }, text("More")), el("p", {}, text("inside"))),
      el("img", { src: "/repo/a.png", onerror: "x()", alt: "A" }),
      el("img", { src: "https://example.com/t.png", alt: "far" }),
      el("a", { href: "javascript:x()" }, text("bad")),
      el("a", { href: "https://example.com/", onclick: "x()" }, el("kbd", {}, text("K"))),
    );
    expect(allowedTree(tree)).toBe(true);
    const html = draw(tree);
    expect(html).toBe(
      '<details><summary>More</summary><p>inside</p></details><img class="md-image" src="/file?path=/repo/a.png" alt="A" loading="lazy"/>far' +
        'bad<a href="https://example.com/"><kbd>K</kbd></a>',
    );
    expect(html).not.toMatch(/on[a-z]+=|style=|javascript:|open=/);
  });
});

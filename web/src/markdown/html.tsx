// The few HTML elements that outside Markdown (documents, pull-request and
// issue bodies) may use, drawn as React elements from an inert parse (a
// template's content runs no script and loads nothing). Any other element
// keeps the whole piece as text; every attribute but a checked src or href
// is dropped.
import { createElement, Fragment, type ReactNode } from "react";

export const ALLOWED = new Set(["details", "summary", "br", "p", "b", "strong", "i", "em", "code", "kbd", "sub", "sup", "img", "a"]);

// What the converter reads of a parsed node (a DOM node fits).
export interface HtmlNode {
  nodeType: number;
  nodeName: string;
  textContent: string | null;
  childNodes: ArrayLike<HtmlNode>;
  getAttribute?(name: string): string | null;
}

const TEXT = 3;
const ELEMENT = 1;

export function allowedTree(node: HtmlNode): boolean {
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === TEXT) continue;
    if (child.nodeType !== ELEMENT) return false;
    if (!ALLOWED.has(child.nodeName.toLowerCase())) return false;
    if (!allowedTree(child)) return false;
  }
  return true;
}

export interface HtmlRules {
  // A checked link target or image address, or null to drop it.
  link(href: string, children: ReactNode[], key: string): ReactNode;
  image(src: string): string | null;
  text(text: string, key: string): ReactNode;
}

export function htmlNodes(node: HtmlNode, rules: HtmlRules, key: string): ReactNode[] {
  return Array.from(node.childNodes).map((child, n) => {
    const k = `${key}.${n}`;
    if (child.nodeType === TEXT) return <Fragment key={k}>{rules.text(child.textContent ?? "", k)}</Fragment>;
    const name = child.nodeName.toLowerCase();
    const inner = htmlNodes(child, rules, k);
    if (name === "br") return <br key={k} />;
    if (name === "img") {
      const src = rules.image(child.getAttribute?.("src") ?? "");
      const alt = child.getAttribute?.("alt") ?? "";
      return src ? <img key={k} className="md-image" src={src} alt={alt} loading="lazy" /> : <Fragment key={k}>{alt}</Fragment>;
    }
    if (name === "a") return <Fragment key={k}>{rules.link(child.getAttribute?.("href") ?? "", inner, k)}</Fragment>;
    return createElement(name, { key: k }, ...inner);
  });
}

// The parse of a piece of HTML, or null where no inert parser exists.
// A template's content belongs to a document with no window: nothing in it
// loads, runs or fires, and the page's policy is never asked about it.
export function parseHtml(raw: string): HtmlNode | null {
  if (typeof document === "undefined") return null;
  const template = document.createElement("template");
  // Event attributes would be dropped anyway; taken out of the tags first,
  // the parse does not even ask the page's policy about them.
  template.innerHTML = raw.replace(/<[^>]*>/g, (tag) => tag.replace(/\s+on[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, ""));
  return template.content as unknown as HtmlNode;
}

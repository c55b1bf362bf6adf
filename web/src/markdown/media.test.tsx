import katex from "katex";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { lex } from "./Markdown";
import { mathMarkup, mathNodes, type MathSourceNode } from "./math";
import { clock } from "./VideoPlayer";
import { svgWidth } from "./diagram";

const el = (name: string, attrs: Record<string, string>, ...kids: MathSourceNode[]): MathSourceNode => ({
  nodeType: 1,
  nodeName: name.toUpperCase(),
  textContent: null,
  attributes: Object.entries(attrs).map(([n, value]) => ({ name: n, value })),
  childNodes: kids,
});
const text = (t: string): MathSourceNode => ({ nodeType: 3, nodeName: "#text", textContent: t, childNodes: [] });

describe("math in Markdown", () => {
  it.each([
    ["$$e = mc^2$$", ["blockMath"]],
    ["$$\na^2\n$$\n\nafter", ["blockMath", "paragraph"]],
    ["Energy $$e = mc^2$$ here", ["paragraph:inlineMath"]],
    // single dollars are money
    ["costs $5 or $6", ["paragraph"]],
    ["```math\nx\n```", ["code"]],
    // code keeps its dollars
    ["`$$x$$` in code", ["paragraph"]],
    ["```\n$$x$$\n```", ["code"]],
  ])("%j lexes as %j", (src, types) => {
    const got = lex(src)
      .filter((t) => t.type !== "space")
      .map((t) => {
        const inner = "tokens" in t && Array.isArray(t.tokens) ? t.tokens.filter((x) => x.type === "inlineMath") : [];
        return inner.length ? `${t.type}:inlineMath` : t.type;
      });
    expect(got).toEqual(types);
  });

  it("draws KaTeX's MathML without style, handlers or links", () => {
    const markup = mathMarkup(katex, "\\href{javascript:alert(1)}{x} + \\frac{a}{b}", true);
    expect(markup).toContain("<math");
    expect(markup).not.toMatch(/style=|href=/);
    const tree = el(
      "math",
      { xmlns: "http://www.w3.org/1998/Math/MathML", display: "block", onclick: "x()", style: "color:red", href: "javascript:x()" },
      el("mi", { mathvariant: "normal" }, text("e")),
    );
    expect(renderToStaticMarkup(<>{mathNodes(tree)}</>)).toBe(
      '<math xmlns="http://www.w3.org/1998/Math/MathML" display="block"><mi mathvariant="normal">e</mi></math>',
    );
  });
});

describe("the video clock", () => {
  it.each([
    [0, "0:00"],
    [9.7, "0:09"],
    [61, "1:01"],
    [3600 + 5, "60:05"],
    [NaN, "0:00"],
    [Infinity, "0:00"],
  ])("%s seconds read %s", (s, text) => {
    expect(clock(s)).toBe(text);
  });
});

describe("a diagram's width", () => {
  it.each([
    ['<svg aria-roledescription="flowchart-v2" width="100%" viewBox="-8 -8 62.5 198" style="max-width: 62.5px;">', 63],
    ['<svg viewBox="0,0,300,100">', 300],
    ['<svg width="100%">', undefined],
  ])("%s is %s wide", (svg, width) => {
    expect(svgWidth(svg)).toBe(width);
  });
});

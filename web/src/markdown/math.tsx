// Math in Markdown: KaTeX's MathML output (no style attributes, `trust`
// off), parsed inertly and drawn as React elements. KaTeX loads as its own
// chunk on the first formula.
import { createElement, Fragment, useEffect, useState, type ReactNode } from "react";

// Attributes a MathML element keeps; any other (handlers, style, links) goes.
const KEPT =
  /^(xmlns|display|mathvariant|encoding|stretchy|fence|separator|lspace|rspace|accent|accentunder|movablelimits|width|height|depth|columnalign|rowspacing|columnspacing|scriptlevel|displaystyle|mathcolor|minsize|maxsize|symmetric|largeop|linethickness|class)$/;

export interface MathSourceNode {
  nodeType: number;
  nodeName: string;
  textContent: string | null;
  childNodes: ArrayLike<MathSourceNode>;
  attributes?: ArrayLike<{ name: string; value: string }>;
}

export function mathNodes(node: MathSourceNode, key = "m"): ReactNode {
  if (node.nodeType === 3) return node.textContent;
  if (node.nodeType !== 1) return null;
  const props: Record<string, string> = { key };
  for (const a of Array.from(node.attributes ?? [])) {
    if (!KEPT.test(a.name)) continue;
    props[a.name === "class" ? "className" : a.name] = a.value;
  }
  const children = Array.from(node.childNodes).map((c, i) => mathNodes(c, `${key}.${i}`));
  return createElement(node.nodeName.toLowerCase(), props, ...children);
}

type Katex = typeof import("katex").default;
let katex: Promise<Katex> | null = null;
const loadKatex = () => (katex ??= import("katex").then((m) => m.default));

export function mathMarkup(k: Katex, tex: string, display: boolean): string {
  return k.renderToString(tex, { output: "mathml", trust: false, throwOnError: true, displayMode: display, strict: "ignore" });
}

type State = { kind: "waiting" } | { kind: "drawn"; nodes: ReactNode } | { kind: "failed"; why: string };

export function MathView({ tex, display }: { tex: string; display: boolean }) {
  const [state, setState] = useState<State>({ kind: "waiting" });
  useEffect(() => {
    let live = true;
    loadKatex()
      .then((k) => {
        const doc = new DOMParser().parseFromString(mathMarkup(k, tex, display), "text/html");
        const math = doc.body.querySelector("math");
        if (!math) throw new Error("no MathML in KaTeX's answer");
        if (live) setState({ kind: "drawn", nodes: mathNodes(math as unknown as MathSourceNode) });
      })
      .catch((e: unknown) => live && setState({ kind: "failed", why: e instanceof Error ? e.message : String(e) }));
    return () => {
      live = false;
    };
  }, [tex, display]);
  if (state.kind === "drawn") {
    return display ? <div className="md-math md-math-block">{state.nodes}</div> : <span className="md-math">{state.nodes}</span>;
  }
  const source = display ? `$$\n${tex}\n$$` : `$$${tex}$$`;
  if (!display)
    return (
      <code className="md-code" title={state.kind === "failed" ? `The formula could not be drawn: ${state.why}` : undefined}>
        {source}
      </code>
    );
  return (
    <Fragment>
      <pre className="md-math-source">
        <code>{source}</code>
      </pre>
      {state.kind === "failed" && <p className="md-note">The formula could not be drawn: {state.why}</p>}
    </Fragment>
  );
}

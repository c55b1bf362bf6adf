// A mermaid block drawn as a diagram: mermaid loads as its own chunk on the
// first diagram, and its SVG is shown as an <img> of a blob: address, so
// none of its styles or scripts run in the page.
import { useEffect, useState } from "react";
import { useStore } from "../prefs";
import { themeController } from "../theme";

type Mermaid = typeof import("mermaid").default;
let mermaid: Promise<Mermaid> | null = null;
const loadMermaid = () => (mermaid ??= import("mermaid").then((m) => m.default));

let counter = 0;
// mermaid keeps one configuration: drawings take turns.
let queue: Promise<unknown> = Promise.resolve();

async function draw(text: string, dark: boolean): Promise<string> {
  const m = await loadMermaid();
  m.initialize({
    startOnLoad: false,
    securityLevel: "strict",
    theme: dark ? "dark" : "default",
    // Labels as SVG text: an image shows no HTML.
    htmlLabels: false,
  });
  const { svg } = await m.render(`nolm-diagram-${++counter}`, text);
  return svg;
}

type State = { kind: "waiting" } | { kind: "drawn"; url: string; width?: number } | { kind: "failed"; why: string };

// The drawing's own width: as an image, mermaid's "100%" would stretch it.
export function svgWidth(svg: string): number | undefined {
  const box = /<svg[^>]*\sviewBox="[-\d.]+[\s,]+[-\d.]+[\s,]+([\d.]+)/.exec(svg);
  const width = box ? Number(box[1]) : NaN;
  return Number.isFinite(width) && width > 0 ? Math.ceil(width) : undefined;
}

export function Diagram({ text, code }: { text: string; code: React.ReactNode }) {
  const dark = useStore(themeController()).resolved === "dark";
  const [state, setState] = useState<State>({ kind: "waiting" });
  useEffect(() => {
    let live = true;
    let url: string | null = null;
    const run = queue.then(() => draw(text, dark));
    queue = run.catch(() => {});
    run
      .then((svg) => {
        if (!live) return;
        url = URL.createObjectURL(new Blob([svg], { type: "image/svg+xml" }));
        setState({ kind: "drawn", url, width: svgWidth(svg) });
      })
      .catch((e: unknown) => live && setState({ kind: "failed", why: e instanceof Error ? e.message : String(e) }));
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [text, dark]);
  if (state.kind === "drawn") return <img className="md-diagram" src={state.url} width={state.width} alt="Diagram" draggable={false} />;
  return (
    <>
      {code}
      {state.kind === "failed" && <p className="md-note">The diagram could not be drawn: {state.why}</p>}
    </>
  );
}

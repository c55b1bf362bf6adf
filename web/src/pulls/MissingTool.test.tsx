import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";

import { MissingTool } from "./MissingTool";

const terminals = vi.hoisted(() => ({ list: [] as { name: string; path: string; kind: "terminal" }[] }));
vi.mock("../apps", async (original) => {
  const real = await original<typeof import("../apps")>();
  return {
    ...real,
    openApps: { ...real.openApps, appsToOpen: () => terminals.list, known: () => true, subscribe: () => () => {} },
  };
});

describe("the missing-tool block", () => {
  it("offers the terminal with its menu, with one terminal as with several", () => {
    for (const names of [["xterm"], ["xterm", "Kitty"]]) {
      terminals.list = names.map((name) => ({ name, path: `/usr/bin/${name}`, kind: "terminal" }));
      const html = renderToStaticMarkup(<MissingTool error={{ kind: "no_cli" }} folder="/work/p" onFound={() => {}} />);
      expect(html).toContain(">Open in xterm</button>");
      expect(html).toContain('title="Opens /work/p in xterm"');
      expect(html).toContain('aria-label="Choose which app to open in"');
    }
  });
});

import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { TaskMerge } from "./TaskMerge";

const draw = (blocked: string | null) => renderToStaticMarkup(createElement(TaskMerge, { blocked, merge: async () => {} }));

describe("the merge control of a ready task", () => {
  it("offers Merge, or only an icon that says why merging is blocked", () => {
    const open = draw(null);
    expect(open).toContain(">Merge</button>");
    const blocked = draw("Checking whether this machine can merge into o/app…");
    expect(blocked).not.toContain("<button");
    expect(blocked).toContain('title="Checking whether this machine can merge into o/app…"');
    expect(blocked).toContain('aria-label="Checking whether this machine can merge into o/app…"');
  });
});

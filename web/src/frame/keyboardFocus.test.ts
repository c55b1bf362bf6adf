import { afterEach, describe, expect, it, vi } from "vitest";
import { focusComposer } from "./keyboardFocus";

type Node = { isConnected: boolean };

// A page as far as the focus goes: what holds it, the body and the field.
function page(holder: Node) {
  const body: Node = { isConnected: true };
  const field = { isConnected: true, focus: vi.fn() };
  const frames: (() => void)[] = [];
  const doc = { activeElement: holder as Node | null, body, querySelector: () => field };
  vi.stubGlobal("document", doc);
  vi.stubGlobal("requestAnimationFrame", (f: () => void) => frames.push(f));
  return { doc, body, field, frame: () => frames.splice(0).forEach((f) => f()) };
}

afterEach(() => vi.unstubAllGlobals());

describe("focusComposer", () => {
  const button: Node = { isConnected: true };
  it.each([
    ["the focus stayed on what held it", () => button, true],
    ["the focus fell to the body", (p: ReturnType<typeof page>) => p.body, true],
    ["what held it went away", () => ({ isConnected: false }), true],
    ["the user opened a menu meanwhile", () => ({ isConnected: true }), false],
  ] as const)("%s: the composer takes the focus: %s", (_name, meanwhile, taken) => {
    const p = page(button);
    focusComposer();
    p.doc.activeElement = meanwhile(p);
    p.frame();
    expect(p.field.focus).toHaveBeenCalledTimes(taken ? 1 : 0);
  });
});

import { describe, expect, it } from "vitest";
import { ChoiceRouter, type ChoiceKey, type OwnerState } from "./choices";
import type { KeyLike } from "./registry";

type Target = { tagName: string; type?: string; isContentEditable?: boolean; role?: string; inside?: string };
const el = (t: Target) => ({
  ...t,
  getAttribute: (n: string) => (n === "role" ? (t.role ?? null) : null),
  closest: (sel: string) => (t.inside && sel.includes(t.inside) ? {} : null),
});
const down = (key: string, m: Partial<KeyLike> & { defaultPrevented?: boolean } = {}) => {
  const e = {
    key,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    target: el({ tagName: "DIV" }),
    prevented: false,
    stopped: false,
    preventDefault() {
      this.prevented = true;
    },
    stopPropagation() {
      this.stopped = true;
    },
    ...m,
  };
  return e;
};

function owner(router: ChoiceRouter, rank: number, takes = true) {
  const got: ChoiceKey[] = [];
  const states: OwnerState[] = [];
  const reg = router.register({
    rank,
    onKey: (k) => {
      got.push(k);
      return takes;
    },
    onState: (s) => states.push(s),
  });
  return { ...reg, got, states, last: () => states[states.length - 1] };
}

describe("numbered choices", () => {
  it("sends keys to the visible owner of the highest rank, the oldest among equals", () => {
    const r = new ChoiceRouter();
    const a = owner(r, 2);
    const b = owner(r, 2);
    const low = owner(r, 1);
    expect(r.handle(down("1"))).toBe(false); // nothing visible yet
    r.setVisible(low.id, true);
    r.setVisible(b.id, true);
    r.setVisible(a.id, true);
    const e = down("3");
    expect(r.handle(e)).toBe(true);
    expect(a.got).toEqual(["3"]);
    expect(e.prevented && e.stopped).toBe(true);
    expect(a.last()).toEqual({ owns: true, many: true });
    expect(b.last()).toEqual({ owns: false, many: true });
  });

  it("follows the last click while that card is visible, and the other card once it is gone", () => {
    const r = new ChoiceRouter();
    const a = owner(r, 2);
    const b = owner(r, 2);
    r.setVisible(a.id, true);
    r.setVisible(b.id, true);
    r.clicked(b.id);
    r.handle(down("Enter"));
    expect(b.got).toEqual(["Enter"]);
    r.setVisible(b.id, false);
    r.handle(down("2"));
    expect(a.got).toEqual(["2"]);
    r.setVisible(b.id, true);
    r.handle(down("4"));
    expect(b.got).toEqual(["Enter", "4"]);
    b.unregister(); // answered
    r.handle(down("5"));
    expect(a.got).toEqual(["2", "5"]);
    expect(a.last()).toEqual({ owns: true, many: false });
  });

  const refused: [string, ReturnType<typeof down>][] = [
    ["a modifier", down("1", { ctrlKey: true })],
    ["Shift", down("Enter", { shiftKey: true })],
    ["a repeat", down("1", { repeat: true })],
    ["text composition", down("1", { isComposing: true })],
    ["an event already handled", down("1", { defaultPrevented: true })],
    ["a text input", down("1", { target: el({ tagName: "INPUT", type: "text" }) })],
    ["a text area", down("Enter", { target: el({ tagName: "TEXTAREA" }) })],
    ["an editable element", down("1", { target: el({ tagName: "DIV", isContentEditable: true }) })],
    ["inside a form", down("1", { target: el({ tagName: "SPAN", inside: "form" }) })],
    ["inside a dialog", down("1", { target: el({ tagName: "SPAN", inside: '[role="dialog"]' }) })],
    ["inside a menu", down("2", { target: el({ tagName: "SPAN", inside: '[role="menu"]' }) })],
    ["inside a list box", down("2", { target: el({ tagName: "SPAN", inside: '[role="listbox"]' }) })],
    ["Enter on a focused button", down("Enter", { target: el({ tagName: "BUTTON" }) })],
    ["Enter on a link", down("Enter", { target: el({ tagName: "A" }) })],
    ["Enter on a select", down("Enter", { target: el({ tagName: "SELECT" }) })],
    ["a zero", down("0")],
    ["a letter", down("a")],
  ];
  it.each(refused)("leaves %s alone", (_name, event) => {
    const r = new ChoiceRouter();
    const a = owner(r, 2);
    r.setVisible(a.id, true);
    expect(r.handle(event)).toBe(false);
    expect(a.got).toEqual([]);
    expect(event.prevented).toBe(false);
  });

  // The numbers a card shows are the keys it takes from where the focus is.
  it.each([
    ["the composer's text area", false, el({ tagName: "TEXTAREA" })],
    ["a text input", false, el({ tagName: "INPUT", type: "text" })],
    ["a dialog", false, el({ tagName: "BUTTON", inside: '[role="dialog"]' })],
    ["a menu", false, el({ tagName: "BUTTON", inside: '[role="menu"]' })],
    ["a field taken off the page", true, { ...el({ tagName: "TEXTAREA" }), isConnected: false }],
    ["a card's button", true, el({ tagName: "BUTTON" })],
    ["a radio", true, el({ tagName: "INPUT", type: "radio" })],
    ["nothing (the body)", true, null],
  ])("with the focus on %s, the owner owns the keys: %s", (_name, owns, focus) => {
    const r = new ChoiceRouter();
    const a = owner(r, 2);
    r.setVisible(a.id, true);
    r.focusMoved(focus);
    expect(a.last()).toEqual({ owns, many: false });
    const from = focus && (focus as { isConnected?: boolean }).isConnected !== false ? focus : el({ tagName: "BODY" });
    expect(r.handle(down("1", { target: from }))).toBe(owns);
    r.focusMoved(null);
    expect(a.last()).toEqual({ owns: true, many: false });
  });

  it("takes a digit on a focused button or a radio, and lets a refused key go on", () => {
    const r = new ChoiceRouter();
    const a = owner(r, 2, false);
    r.setVisible(a.id, true);
    const e = down("1", { target: el({ tagName: "BUTTON" }) });
    expect(r.handle(e)).toBe(false);
    expect(a.got).toEqual(["1"]);
    expect(e.prevented).toBe(false);
    const radio = down("Enter", { target: el({ tagName: "INPUT", type: "radio" }) });
    r.handle(radio);
    expect(a.got).toEqual(["1", "Enter"]);
  });
});

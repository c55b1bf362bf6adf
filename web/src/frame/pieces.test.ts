import { describe, expect, it } from "vitest";
import { launchPieces, stepPieces } from "./confetti";
import { renderErrorCode, renderErrorFrames } from "./ErrorBoundary";
import { allowedAddress } from "./links";
import { draggedWidth, keepPaneShares, keyedWidth, paneMaximum, paneShares, releasedWidth, resizeNeighbours, restingWidth, SIDEBAR_PANE } from "./panes";
import { pcmWav, tickSamples } from "./wav";

describe("the link handler", () => {
  it.each([
    ["https://example.com/a?b", "https://example.com/a?b"],
    ["http://localhost:3000/", "http://localhost:3000/"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["tel:+123", "tel:+123"],
    ["file:///etc/passwd", null],
    ["javascript:alert(1)", null],
    ["data:text/html,x", null],
    ["nolm://box/x", null],
    ["not a url", null],
  ])("%s → %s", (address, allowed) => {
    expect(allowedAddress(address)).toBe(allowed);
  });
});

describe("panes", () => {
  const max = paneMaximum(1200, 0);
  it("keeps widths within bounds, snaps to the rail and to the initial width", () => {
    expect(max).toBe(840);
    expect(restingWidth(SIDEBAR_PANE, 100, max)).toBe(56);
    expect(restingWidth(SIDEBAR_PANE, 160, max)).toBe(240);
    expect(restingWidth(SIDEBAR_PANE, 250, max)).toBe(240);
    expect(restingWidth(SIDEBAR_PANE, 300, max)).toBe(300);
    expect(restingWidth(SIDEBAR_PANE, 5000, max)).toBe(840);
    expect(paneMaximum(1200, 240, true)).toBe(960);
  });

  it("draws a soft detent while dragging and returns to the initial width when released in it", () => {
    expect(draggedWidth(SIDEBAR_PANE, 260, max)).toBeCloseTo(240 + 10 * Math.tanh(0.75));
    expect(draggedWidth(SIDEBAR_PANE, 300, max)).toBe(300);
    expect(releasedWidth(SIDEBAR_PANE, 270, max)).toBe(240);
    expect(releasedWidth(SIDEBAR_PANE, 290, max)).toBe(290);
  });

  it("moves by 16 pixels on keys and jumps between the rail and the minimum", () => {
    expect(keyedWidth(SIDEBAR_PANE, 300, true, max)).toBe(316);
    expect(keyedWidth(SIDEBAR_PANE, 56, true, max)).toBe(240);
    expect(keyedWidth(SIDEBAR_PANE, 240, false, max)).toBe(56);
    expect(keyedWidth(SIDEBAR_PANE, 56, false, max)).toBe(56);
  });

  it("trades width across a divider between its two neighbours only, each keeping its minimum", () => {
    const mins = [360, 360, 320];
    const cases: [number[], number, number, number[]][] = [
      // widths, divider, dx, after
      [[500, 500, 400], 0, 100, [600, 400, 400]],
      [[500, 500, 400], 0, -100, [400, 600, 400]],
      [[500, 500, 400], 0, 300, [640, 360, 400]], // the right one stops at its minimum
      [[500, 500, 400], 0, -300, [360, 640, 400]],
      [[500, 500, 400], 1, 200, [500, 580, 320]],
      [[300, 700, 400], 0, -50, [300, 700, 400]], // under its minimum already: it may only grow
      [[300, 700, 400], 0, 40, [340, 660, 400]],
      [[500, 500, 400], 2, 50, [500, 500, 400]], // no pane after the last
    ];
    for (const [widths, i, dx, after] of cases) expect(resizeNeighbours(widths, i, dx, mins), `${widths} ${i} ${dx}`).toEqual(after);
  });

  it("keeps a row's shares until its count of panes changes", () => {
    expect(paneShares("row-a", 2)).toEqual([1, 1]);
    keepPaneShares("row-a", [600, 300]);
    expect(paneShares("row-a", 2)).toEqual([4 / 3, 2 / 3]);
    expect(paneShares("row-a", 3)).toEqual([1, 1, 1]);
  });
});

describe("confetti", () => {
  it("throws 44 pieces upwards that fall, fade and are dropped", () => {
    let seed = 1;
    const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
    let pieces = launchPieces(100, 500, random);
    expect(pieces).toHaveLength(44);
    for (const p of pieces) {
      expect(p.vy).toBeLessThan(0);
      expect(p.size).toBeGreaterThanOrEqual(4);
      expect(p.size).toBeLessThanOrEqual(8);
    }
    let frames = 0;
    while (pieces.length && frames < 200) {
      pieces = stepPieces(pieces, 800);
      frames++;
    }
    // A life of 1 spent at 0.012 a frame.
    expect(frames).toBe(84);
  });
});

describe("the tick", () => {
  it("is 0.06 s of 16-bit mono PCM at 44,100 Hz", () => {
    const wav = pcmWav(
      tickSamples(() => 0.5),
      44100,
    );
    const view = new DataView(wav.buffer);
    expect(String.fromCharCode(...wav.slice(0, 4))).toBe("RIFF");
    expect(view.getUint16(22, true)).toBe(1);
    expect(view.getUint32(24, true)).toBe(44100);
    expect(view.getUint16(34, true)).toBe(16);
    expect(view.getUint32(40, true)).toBe(2646 * 2);
    expect(wav.length).toBe(44 + 2646 * 2);
  });
});

describe("the error boundary's report", () => {
  it("keeps at most 8 script frames as function@file:line:column and the error number", () => {
    const stack = [
      "Error: x",
      ...Array.from({ length: 10 }, (_, i) => `    at f${i} (http://127.0.0.1:7317/assets/index-abc.js:1:${i})`),
      "    at <anonymous>",
    ].join("\n");
    const frames = renderErrorFrames(stack);
    expect(frames).toHaveLength(8);
    expect(frames[0]).toBe("f0@index-abc.js:1:0");
    expect(renderErrorCode("Minified React error #185; visit …")).toBe(185);
    expect(renderErrorCode("plain")).toBeNull();
  });
});

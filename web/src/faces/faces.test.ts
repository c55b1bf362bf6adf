import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { FACE_HUES, FACE_SHAPES, seedAvatar, type Avatar } from "../botchat/face";
import { BotFace, FacePicture, stillFace } from "../bots/BotFace";
import { aim, eyeEllipse, eyeOnSphere, eyeTurns, followStep, RIM, stopThreshold } from "../bots/gaze";
import { faces } from ".";

const goldenDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../../tests/devaze/view/faces");

// The same files the overlay's face test checks against its engine.
const GOLDENS: [string, string, Avatar | null, number][] = [
  ["alpha-default-32.svg", "alpha", null, 32],
  ["quote-backslash-0.svg", 'quote"back\\slash', null, 0],
  ["composed-e-20.svg", "\u00c9", null, 20],
  ["decomposed-e-20.svg", "E\u0301", null, 20],
  ["round-25.svg", "bot-7", { shape: "round", hue: 25 }, 24],
  ["organic-50.svg", "bot-7", { shape: "organic", hue: 50 }, 24],
  ["boxy-80.svg", "bot-7", { shape: "boxy", hue: 80 }, 24],
  ["capsule-145.svg", "bot-7", { shape: "capsule", hue: 145 }, 24],
  ["nub-185.svg", "bot-7", { shape: "nub", hue: 185 }, 24],
  ["cloud-250.svg", "bot-7", { shape: "cloud", hue: 250 }, 24],
  ["hexagon-295.svg", "bot-7", { shape: "hexagon", hue: 295 }, 24],
  ["sun-340.svg", "bot-7", { shape: "sun", hue: 340 }, 24],
  ["triangle-25.svg", "bot-7", { shape: "triangle", hue: 25 }, 24],
  ["unknown-shape.svg", "bot-7", { shape: "zigzag" as Avatar["shape"], hue: 250 }, 24],
];

const lum = (hex: string) => {
  const ch = (i: number) => {
    const v = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * ch(0) + 0.7152 * ch(1) + 0.0722 * ch(2);
};
const contrast = (a: string, b: string) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);

const SHAPE_BOUNDS: [string, number][] = [
  ["round", 0.22],
  ["organic", 0.48],
  ["boxy", 0.6],
  ["capsule", 0.7],
  ["nub", 0.79],
  ["cloud", 0.86],
  ["droplet", 0.915],
  ["hexagon", 0.95],
  ["sun", 0.98],
  ["triangle", 1],
];

describe("the face generator", () => {
  it.each(GOLDENS)("draws %s as the overlay does", (file, seed, avatar, size) => {
    expect(faces.botFace(seed, avatar, size)).toBe(readFileSync(join(goldenDir, file), "utf8"));
  });

  it("hashes the normalised seed: case, blanks and composition give the same traits", () => {
    const keys = ["body.r", "eye.rx", "gaze.x", "hue", "tone", "shape"];
    const of = (seed: string) => keys.map((k) => faces.faceTraits(seed).value(k));
    expect(of("  Alpha ")).toEqual(of("alpha"));
    expect(of("\u00c9")).toEqual(of("E\u0301"));
    expect(of("alpha")).not.toEqual(of("alpha2"));
    for (const v of of("bot-7")) expect(v >= 0 && v < 1).toBe(true);
  });

  it.each([
    ["", 0x6a09e667],
    ["a", ((0x6a09e667 ^ 1) >>> 0) as number],
  ])("starts the hash of %j from the length", (seed, start) => {
    // H(h, bytes) over the UTF-8 bytes: one byte step done by hand for "a".
    let h = start >>> 0;
    for (const b of new TextEncoder().encode(seed)) {
      h = Math.imul((h ^ b) >>> 0, 0xcc9e2d51) >>> 0;
      h = ((h << 13) | (h >>> 19)) >>> 0;
    }
    let salted = Math.imul((h ^ 0xff) >>> 0, 0xcc9e2d51) >>> 0;
    salted = ((salted << 13) | (salted >>> 19)) >>> 0;
    for (const b of new TextEncoder().encode("k")) {
      salted = Math.imul((salted ^ b) >>> 0, 0xcc9e2d51) >>> 0;
      salted = ((salted << 13) | (salted >>> 19)) >>> 0;
    }
    let f = salted;
    f = Math.imul((f ^ (f >>> 16)) >>> 0, 0x85ebca6b) >>> 0;
    f = Math.imul((f ^ (f >>> 13)) >>> 0, 0xc2b2ae35) >>> 0;
    f = (f ^ (f >>> 16)) >>> 0;
    expect(faces.faceTraits(seed).value("k")).toBe(f / 2 ** 32);
  });

  it("keeps every trait at most 0.999999, so a range's top is never reached", () => {
    // The raw hash of "k1113785" for "alpha" lies above 0.999999.
    const t = faces.faceTraits("alpha");
    expect(t.value("k1113785")).toBe(0.999999);
    expect(t.num("k1113785", 0, 100)).toBeCloseTo(99.9999, 6);
    expect(t.int("k1113785", 6, 8)).toBe(8);
  });

  it("keeps the derived avatar of the raw seed, and the page's and overlay's agree", () => {
    for (const seed of ["alpha", "  Alpha ", "bot-1", "\u{1F600}x", ""]) expect(seedAvatar(seed)).toEqual(faces.faceDefaultAvatar(seed));
    expect(seedAvatar("alpha")).not.toEqual(seedAvatar("  Alpha "));
  });

  it("picks a seed's shape by the bounds of its shape trait", () => {
    const seen = new Set<string>();
    for (let n = 0; n < 400; n++) {
      const seed = `task-${n}`;
      const t = faces.faceTraits(seed).value("shape");
      const want = SHAPE_BOUNDS.find(([, bound]) => t < bound)![0];
      const shape = faces.faceModel(seed, null).shape;
      expect(shape).toBe(want);
      seen.add(shape);
    }
    expect(seen.has("droplet")).toBe(true);
    // an avatar never chooses a droplet
    for (const shape of FACE_SHAPES) expect(faces.faceModel("x", { shape, hue: 25 }).shape).toBe(shape);
  });

  it("starts the head from its tone band", () => {
    // the band's lightness decides the eye: dark eyes on light heads
    const bands: [number, number][] = [
      [0.1, 0.86],
      [0.3, 0.9],
      [0.5, 0.73],
      [0.7, 0.62],
      [0.9, 0.87],
      [0.95, 0.34],
    ];
    for (const [tone, l] of bands) {
      const p = faces.facePalette(200, tone);
      const start = faces.faceColour(l, 0, 200);
      // the head stays near its band unless contrast moved it
      expect(Math.abs(p.head.l - start.l)).toBeLessThan(0.5);
      if (p.head.l >= 0.5) expect(faces.faceHex(p.eye) < faces.faceHex(p.head) || lum(faces.faceHex(p.eye)) < lum(faces.faceHex(p.head))).toBe(true);
    }
  });

  it("meets its contrasts for 1,000 seeds: head on background 1.25, eye on head 4.5", () => {
    for (let n = 0; n < 1000; n++) {
      const m = faces.faceModel(`seed ${n}`, null);
      expect(contrast(m.head, m.background)).toBeGreaterThanOrEqual(1.25);
      expect(contrast(m.eye, m.head)).toBeGreaterThanOrEqual(4.5);
      // a light head never gets light eyes
      if (lum(m.head) > 0.4) expect(lum(m.eye)).toBeLessThan(lum(m.head));
    }
  });

  it("draws a pink triangle for the avatar triangle at hue 340, whatever the seed", () => {
    const pink = faces.botFace("a", { shape: "triangle", hue: 340 }, 0).match(/fill="(#[0-9a-f]{6})"/)![1];
    for (let n = 0; n < 50; n++) {
      const m = faces.faceModel(`any ${n}`, { shape: "triangle", hue: 340 });
      expect(m.shape).toBe("triangle");
      expect(m.hue).toBe(340);
      expect(m.head).toBe(pink);
    }
  });

  it.each([
    ["hexagon", 6],
    ["triangle", 3],
  ] as const)("cuts each corner of a %s at the rounding fraction of its edge", (shape, sides) => {
    for (const seed of ["bot-7", "alpha", "task 12"]) {
      const rounding = faces.faceTraits(seed).num("poly.round", 0.24, 0.5);
      const body = faces.faceModel(seed, { shape, hue: 25 }).body;
      const numbers = (text: string) => text.trim().split(/[ ,]+/).map(Number);
      // "Q corner end" for each corner, in order.
      const corners = [...body.matchAll(/Q([^QLZ]+)/g)].map((m) => numbers(m[1]));
      expect(corners).toHaveLength(sides);
      corners.forEach(([vx, vy, ex, ey], i) => {
        const [nx, ny] = corners[(i + 1) % sides];
        const cut = Math.hypot(ex - vx, ey - vy) / Math.hypot(nx - vx, ny - vy);
        // points are written to 2 decimals
        expect(cut).toBeCloseTo(rounding, 2);
      });
    }
  });

  it("writes a still face as a data address with the unsafe characters encoded", () => {
    const url = faces.faceDataUrl('<svg a="1">\n  <g fill="#abc"/>{|}^[]`%\\</svg>');
    expect(url).toBe("data:image/svg+xml,%3Csvg a='1'%3E %3Cg fill='%23abc'/%3E%7B%7C%7D%5E%5B%5D%60%25%5C%3C/svg%3E");
  });
});

describe("the face component", () => {
  const paths = (html: string) => [...html.matchAll(/ d="([^"]+)"/g)].map((m) => m[1]);
  it.each([
    ["a bot", "bot-7", { shape: "cloud", hue: 250 } as Avatar],
    ["a task", "0190f0a0-0000-7000-8000-000000000001", null],
    ["a sun", "sunny", { shape: "sun", hue: 80 } as Avatar],
  ])("draws %s still and animated with the same geometry and colours", (_what, seed, avatar) => {
    const animated = renderToStaticMarkup(createElement(BotFace, { seed, avatar, size: 40 }));
    const model = faces.faceModel(seed, avatar);
    const still = decodeURIComponent(stillFace(model, 40).slice("data:image/svg+xml,".length)).replace(/'/g, '"');
    expect(paths(animated)).toEqual(paths(still));
    for (const colour of [model.head, model.eye]) {
      expect(animated).toContain(colour);
      expect(still).toContain(colour);
    }
    const circles = (html: string) => [...html.matchAll(/<circle [^>]*>/g)].map((m) => m[0].replace(/\/?>$/, ""));
    expect(circles(animated).length).toBe(circles(still).length);
  });

  it("marks the eyes with their side and tilt, and seeds the motion's periods", () => {
    const html = renderToStaticMarkup(createElement(BotFace, { seed: "bot-7", size: 40, animate: "always" }));
    expect(html).toContain('data-animate="always"');
    expect(html.match(/class="face-eye" data-side="-1"/g)).toHaveLength(1);
    expect(html.match(/class="face-eye" data-side="1"/g)).toHaveLength(1);
    const m = faces.faceModel("bot-7", null).motion;
    expect(m.blink).toBeGreaterThanOrEqual(3500);
    expect(m.blink).toBeLessThanOrEqual(6500);
    expect(m.glance).toBeGreaterThanOrEqual(4200);
    expect(m.glance).toBeLessThanOrEqual(7600);
    expect(m.blinkPhase).toBeLessThanOrEqual(m.blink);
    expect(Math.abs(m.lookX)).toBeGreaterThanOrEqual(1);
    expect(html).toContain(`--face-blink:${m.blink}ms`);
  });

  it("turns each eye toward its own side at every held glance", () => {
    const html = renderToStaticMarkup(createElement(BotFace, { seed: "bot-7", size: 40, animate: "always" }));
    const eyes = faces.faceModel("bot-7", null).eyes;
    for (const eye of eyes) {
      const origin = `${eye.cx.toFixed(2)}px ${eye.cy.toFixed(2)}px`;
      expect(html).toContain(`class="face-glance" data-side="${eye.side}" style="--face-side:${eye.side};transform-origin:${origin}"`);
    }
    const css = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "../bots/faces.css"), "utf8");
    const glance = css.slice(css.indexOf("@keyframes face-glance"), css.indexOf("}\n}", css.indexOf("@keyframes face-glance")));
    const held = [...glance.matchAll(/transform: ([^;]*);/g)].map((m) => m[1]).filter((t) => t !== "translate(0, 0)");
    expect(held).toHaveLength(5);
    for (const t of held) expect(t).toMatch(/rotate\(calc\(var\(--face-side, 0\) \* -?\d+deg\)\) scale\(/);
  });

  it("draws the static picture with no motion at all", () => {
    const html = renderToStaticMarkup(createElement(FacePicture, { seed: "x", size: 20 }));
    expect(html).toMatch(/^<span class="face"[^>]*><img src="data:image\/svg\+xml,/);
    expect(html).not.toContain("data-animate");
  });

  it("keeps moving a face that only sets up no pointer tracking", () => {
    const html = renderToStaticMarkup(createElement(BotFace, { seed: "x", still: true, animate: "always", size: 20 }));
    expect(html).toContain('data-animate="always"');
    expect(html).toContain('class="face-gaze"');
    expect(html).not.toContain("<img");
  });

  it("uses every offered hue and shape in the avatar tables", () => {
    expect(FACE_HUES).toEqual([25, 50, 80, 145, 185, 250, 295, 340]);
    expect(FACE_SHAPES).toHaveLength(9);
  });
});

describe("following the pointer", () => {
  it("stops by a threshold that depends on the size", () => {
    expect(stopThreshold(10)).toBe(0.06);
    expect(stopThreshold(100)).toBe(0.06);
    expect(stopThreshold(1000)).toBeCloseTo(0.015);
    expect(stopThreshold(100000)).toBe(0.002);
  });

  it("eases toward the target, jumps when far, and settles", () => {
    expect(aim({ x: 0, y: 0 })).toEqual({ x: 0, y: 0 });
    expect(Math.hypot(aim({ x: 10, y: 0 }).x, aim({ x: 10, y: 0 }).y)).toBeCloseTo(1);
    // near the centre the look is eased down
    expect(aim({ x: 0.2, y: 0 }).x).toBeLessThan(0.2);
    const first = followStep({ x: 0, y: 0 }, { x: 5, y: 0 }, 16, 0.01);
    expect(first.look.x).toBeGreaterThan(0);
    expect(first.look.x).toBeLessThan(1);
    // a frame longer than 64 ms counts as 64
    expect(followStep({ x: 0, y: 0 }, { x: 5, y: 0 }, 1000, 0.01).look.x).toBeCloseTo(1 - Math.exp(-64 / 110));
    expect(followStep({ x: -0.9, y: 0 }, { x: 5, y: 0 }, 16, 0.01).look.x).toBe(1);
    let look = { x: 0, y: 0 };
    let settled = false;
    for (let n = 0; n < 200 && !settled; n++) ({ look, settled } = followStep(look, { x: 0, y: -3 }, 16, 0.01));
    expect(settled).toBe(true);
    expect(look).toEqual({ x: 0, y: -1 });
  });

  // Heads drawn as predicates about the centre (50, 50).
  const circle = (r: number) => (x: number, y: number) => Math.hypot(x - 50, y - 50) <= r;
  const oval = (rx: number, ry: number) => (x: number, y: number) => ((x - 50) / rx) ** 2 + ((y - 50) / ry) ** 2 <= 1;
  const square = (h: number) => (x: number, y: number) => Math.abs(x - 50) <= h && Math.abs(y - 50) <= h;
  const near = [
    { cx: 44, cy: 48 },
    { cx: 56, cy: 48 },
  ];
  it.each([
    ["a round head", circle(30), near, 30, 30],
    ["a wide head", oval(32, 16), near, 32, 16],
    ["a tall head", oval(15, 30), near, 15, 30],
    // 16 rays touch a square at its sides' middles and at its corners
    ["a square head", square(25), near, 25, 25],
    // eyes beyond the fitted ellipse grow it until they sit at its rim
    [
      "eyes wider than the head",
      oval(30, 20),
      [
        { cx: 50 - 0.97 * 40, cy: 50 },
        { cx: 60, cy: 50 },
      ],
      40,
      (40 * 20) / 30,
    ],
  ] as const)("measures the eye ellipse of %s", (_what, inside, eyes, x, y) => {
    const e = eyeEllipse(inside, [50, 50], eyes);
    // 12 halvings of a 60-unit ray leave about 0.015 of error
    expect(e.x).toBeCloseTo(x, 0);
    expect(e.y).toBeCloseTo(y, 0);
    expect(Math.abs(e.x - x) / x).toBeLessThan(0.02);
    expect(Math.abs(e.y - y) / y).toBeLessThan(0.02);
  });

  it("turns the eyes by the travel over the eye ellipse's radii", () => {
    const ellipse = { x: 30, y: 15 };
    const [still, up] = eyeTurns(
      [
        { cx: 40, cy: 50 },
        { cx: 50, cy: 50 },
      ],
      [50, 50],
      ellipse,
      { x: 0, y: 0 },
    );
    expect(still).toEqual({ dx: 0, dy: 0, sx: 1, sy: 1, turn: 0 });
    expect(up.dx).toBe(0);
    const [, looking] = eyeTurns(
      [
        { cx: 40, cy: 50 },
        { cx: 50, cy: 50 },
      ],
      [50, 50],
      ellipse,
      { x: 1, y: 1 },
    );
    expect(looking.dx).toBeCloseTo(30 * Math.sin(6 / 30));
    // the shorter radius turns the eye further, then the upright turn tilts it back
    expect(looking.dy).toBeCloseTo(15 * Math.cos(6 / 30) * Math.sin(6 / 15));
  });

  it("turns each eye as a mark on the head's sphere", () => {
    const head = { x: 30, y: 30 };
    expect(eyeOnSphere({ x: -0.3, y: 0.1 }, { x: 0, y: 0 }, head)).toEqual({ dx: 0, dy: 0, sx: 1, sy: 1, turn: 0 });
    // At the centre the eye travels the arc of 6 units and is foreshortened across.
    const centred = eyeOnSphere({ x: 0, y: 0 }, { x: 1, y: 0 }, head);
    expect(centred.dx).toBeCloseTo(30 * Math.sin(0.2));
    expect(centred.dy).toBeCloseTo(0);
    expect(centred.sx).toBeCloseTo(Math.cos(0.2));
    expect(centred.sy).toBe(1);
    // Near the rim the same look moves it less, never scales it up, and a
    // look up and aside turns it.
    const edge = eyeOnSphere({ x: 0.6, y: 0 }, { x: 1, y: 0 }, head);
    expect(edge.dx).toBeLessThan(centred.dx);
    const aside = eyeOnSphere({ x: -0.4, y: 0.2 }, { x: 0.8, y: -0.8 }, head);
    for (const scale of [aside.sx, aside.sy]) expect(scale).toBeLessThanOrEqual(1);
    expect(aside.turn).not.toBe(0);
    // An eye that would turn away stays at the rim.
    const away = eyeOnSphere({ x: 0.9, y: 0 }, { x: 1, y: 0 }, { x: 3, y: 3 });
    expect(0.9 + away.dx / 3).toBeCloseTo(RIM);
  });
});

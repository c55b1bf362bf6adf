// Confetti thrown from a point (settling a task from its button).
export const CONFETTI_COLOURS = ["#10b981", "#38bdf8", "#f59e0b", "#f472b6", "#a78bfa"];

export interface Piece {
  x: number;
  y: number;
  vx: number;
  vy: number;
  spin: number;
  spinSpeed: number;
  size: number;
  colour: string;
  life: number;
}

export function launchPieces(x: number, y: number, random: () => number = Math.random): Piece[] {
  return Array.from({ length: 44 }, () => {
    const angle = ((-90 + (random() * 2 - 1) * 81) * Math.PI) / 180;
    const speed = 4 + random() * 5;
    return {
      x,
      y,
      vx: Math.cos(angle) * speed,
      vy: Math.sin(angle) * speed,
      spin: random() * Math.PI * 2,
      spinSpeed: (random() * 2 - 1) * 0.175,
      size: 4 + random() * 4,
      colour: CONFETTI_COLOURS[Math.floor(random() * CONFETTI_COLOURS.length)],
      life: 1,
    };
  });
}

// One frame: slowed, pulled down, moved, spun and aged; spent or fallen
// pieces are dropped.
export function stepPieces(pieces: Piece[], windowHeight: number): Piece[] {
  const alive: Piece[] = [];
  for (const p of pieces) {
    p.vx *= 0.985;
    p.vy = p.vy * 0.985 + 0.28;
    p.x += p.vx;
    p.y += p.vy;
    p.spin += p.spinSpeed;
    p.life -= 0.012;
    if (p.life > 0 && p.y <= windowHeight + 40) alive.push(p);
  }
  return alive;
}

let canvas: HTMLCanvasElement | null = null;
let pieces: Piece[] = [];
let running = false;

function ensureCanvas(): HTMLCanvasElement {
  if (canvas) return canvas;
  canvas = document.createElement("canvas");
  canvas.className = "confetti";
  canvas.setAttribute("aria-hidden", "true");
  document.body.appendChild(canvas);
  return canvas;
}

function frame(): void {
  const c = ensureCanvas();
  const ratio = window.devicePixelRatio || 1;
  const width = window.innerWidth;
  const height = window.innerHeight;
  if (c.width !== width * ratio || c.height !== height * ratio) {
    c.width = width * ratio;
    c.height = height * ratio;
  }
  const g = c.getContext("2d");
  if (!g) return;
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  pieces = stepPieces(pieces, height);
  for (const p of pieces) {
    g.save();
    g.globalAlpha = Math.max(0, p.life);
    g.translate(p.x, p.y);
    g.rotate(p.spin);
    g.scale(1, 0.2 + 0.8 * Math.abs(Math.cos(p.spin)));
    g.fillStyle = p.colour;
    g.fillRect(-p.size / 2, (-p.size * 0.6) / 2, p.size, p.size * 0.6);
    g.restore();
  }
  if (pieces.length) requestAnimationFrame(frame);
  else running = false;
}

// Created and warmed up while the page is idle, so the first throw is smooth.
export function warmConfetti(): void {
  const idle = (window as Window & { requestIdleCallback?: (f: () => void) => void }).requestIdleCallback;
  (idle ?? ((f: () => void) => setTimeout(f, 2000)))(() => ensureCanvas().getContext("2d"));
}

export function throwConfetti(x: number, y: number): void {
  if (typeof window === "undefined") return;
  if (window.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return;
  pieces.push(...launchPieces(x, y));
  if (!running) {
    running = true;
    requestAnimationFrame(frame);
  }
}

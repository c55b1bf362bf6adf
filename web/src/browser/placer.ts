// Where the native view goes, from the one place that sends its layout: the
// panes' registered areas, the cover that swaps the view for a still
// picture, and the agent's shutter.
import { EMPTY_RECT, isCovered, mainPlacement, scaleRect, usablePicture, type Rect, type Registration } from "./logic";

export const SNAPSHOT_WAIT_MS = 400;
export const PICTURE_DROP_MS = 500;

export interface PlacerDeps {
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  frame(fn: () => void): void;
  setTimeout(fn: () => void, ms: number): void;
  zoom(): number;
  onChange(): void;
}

export interface Layout {
  sessionId: string;
  x: number;
  y: number;
  width: number;
  height: number;
  visible: boolean;
}

export interface Picture {
  url: string;
  seq: number;
}

type CoverState = "live" | "snapping" | "hidden" | "restoring";

function sameLayout(a: Layout | null, b: Layout): boolean {
  return !!a && a.sessionId === b.sessionId && a.visible === b.visible && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

export class Placer {
  private registrations = new Map<string, Registration>();
  private leaving = new Map<string, number>();
  private layers: Rect[] = [];
  private pointerEventsOff = false;
  private suggestions = new Set<string>();
  // An agent's shot per session: its number and tab.
  private shots = new Map<string, { shot: number; tab: number | null; ready: boolean }>();
  private state: CoverState = "live";
  private seq = 0;
  private shown: Picture | null = null;
  private placedSession: string | null = null;
  private lastSent: Layout | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private flushing = false;
  private pinsSent = "[]";
  // The last hiding layout was answered.
  private hiddenConfirmed = false;
  // Counted for the benchmark and the tests.
  layoutCalls = 0;

  constructor(private deps: PlacerDeps) {}

  register(reg: Registration): void {
    this.leaving.delete(reg.key);
    const before = this.registrations.get(reg.key);
    this.registrations.set(reg.key, reg);
    if (before && before.priority === reg.priority && before.sessionId === reg.sessionId && before.tab === reg.tab && sameRect(before.rect, reg.rect)) return;
    this.schedule();
  }

  // Two frames later, so that a pane that registers again at once does not
  // flicker.
  unregister(key: string): void {
    if (!this.registrations.has(key)) return;
    const token = (this.leaving.get(key) ?? 0) + 1;
    this.leaving.set(key, token);
    this.deps.frame(() =>
      this.deps.frame(() => {
        if (this.leaving.get(key) !== token) return;
        this.leaving.delete(key);
        this.registrations.delete(key);
        this.schedule();
      }),
    );
  }

  setLayers(layers: Rect[], pointerEventsOff: boolean): void {
    const same = layers.length === this.layers.length && layers.every((l, i) => sameRect(l, this.layers[i])) && pointerEventsOff === this.pointerEventsOff;
    if (same) return;
    this.layers = layers;
    this.pointerEventsOff = pointerEventsOff;
    this.schedule();
  }

  setSuggestionsOpen(sessionId: string, open: boolean): void {
    if (open === this.suggestions.has(sessionId)) return;
    if (open) this.suggestions.add(sessionId);
    else this.suggestions.delete(sessionId);
    this.schedule();
  }

  // `browser_shooting`: the views of the session hide, then the shutter is
  // told.
  shooting(sessionId: string, shooting: boolean, shot: number, tab: number | null): void {
    if (!shooting) {
      const cur = this.shots.get(sessionId);
      if (cur && cur.shot === shot) this.shots.delete(sessionId);
      this.schedule();
      return;
    }
    this.shots.set(sessionId, { shot, tab, ready: false });
    this.schedule();
  }

  isShooting(sessionId: string): boolean {
    return this.shots.has(sessionId);
  }

  picture(sessionId: string): Picture | null {
    return this.placedSession === sessionId ? this.shown : null;
  }

  // The pane painted the picture: the live view may go.
  picturePainted(seq: number): void {
    if (this.state !== "snapping" || !this.shown || this.shown.seq !== seq) return;
    this.state = "hidden";
    this.schedule();
  }

  covered(): boolean {
    return this.state !== "live";
  }

  private schedule(): void {
    if (this.flushing) return;
    this.flushing = true;
    this.deps.frame(() => {
      this.flushing = false;
      this.flush();
    });
  }

  // The current placement, sent now (the one place layout calls go out).
  flush(): void {
    this.sendPins();
    const main = mainPlacement(this.registrations.values());
    if (!main) {
      this.placedSession = null;
      this.endCover();
      this.state = "live";
      this.send({ sessionId: this.lastSent?.sessionId ?? "", ...EMPTY_RECT, visible: false }, () => this.answerShutters());
      return;
    }
    if (this.placedSession !== main.sessionId) {
      this.placedSession = main.sessionId;
      this.endCover();
      this.state = "live";
    }
    const rect = scaleRect(main.rect, this.deps.zoom());
    const shot = this.shots.get(main.sessionId);
    const wanted = isCovered({
      area: main.rect,
      layers: this.layers,
      pointerEventsOff: this.pointerEventsOff,
      suggestionsOpen: this.suggestions.has(main.sessionId),
      shooting: !!shot,
    });
    if (wanted && (this.state === "live" || this.state === "restoring")) this.startCover(main.sessionId);
    if (!wanted && (this.state === "snapping" || this.state === "hidden")) this.state = "restoring";
    const visible = this.state !== "hidden";
    const layout: Layout = { sessionId: main.sessionId, ...rect, visible };
    const sentPicture = this.shown;
    const restoring = this.state === "restoring";
    this.send(layout, () => {
      this.answerShutters();
      if (restoring) this.dropPictureLater(sentPicture);
    });
  }

  private startCover(sessionId: string): void {
    const seq = ++this.seq;
    this.state = "snapping";
    let settled = false;
    const give = (answer: unknown) => {
      if (settled) return;
      settled = true;
      // An answer after its cover ended is dropped.
      if (this.seq !== seq || this.state !== "snapping") return;
      if (usablePicture(answer)) {
        this.shown = { url: answer, seq };
        this.deps.onChange();
        return;
      }
      this.state = "hidden";
      this.schedule();
    };
    this.deps.setTimeout(() => give(null), SNAPSHOT_WAIT_MS);
    this.deps.call("browser_snapshot", { sessionId }).then(give, () => give(null));
  }

  private endCover(): void {
    this.seq++;
    if (this.shown) {
      this.shown = null;
      this.deps.onChange();
    }
  }

  // The layout that brought the view back answered: the picture it was sent
  // over goes two frames and 500 ms later, unless another took its place.
  private dropPictureLater(picture: Picture | null): void {
    this.deps.frame(() =>
      this.deps.frame(() =>
        this.deps.setTimeout(() => {
          if (this.state === "restoring" && this.shown === picture) {
            this.shown = null;
            this.state = "live";
            this.deps.onChange();
          }
        }, PICTURE_DROP_MS),
      ),
    );
  }

  private answerShutters(): void {
    for (const [sessionId, s] of this.shots) {
      if (s.ready) continue;
      const hiddenHere = sessionId !== this.placedSession || (this.hiddenConfirmed && this.lastSent?.visible === false);
      if (!hiddenHere) continue;
      s.ready = true;
      this.deps.call("browser_shutter_ready", { shot: s.shot }).catch(() => {});
    }
  }

  private send(layout: Layout, answered?: () => void): void {
    if (sameLayout(this.lastSent, layout)) {
      // Answered once the call that sent it has.
      if (answered) this.queue = this.queue.then(answered, answered);
      return;
    }
    const first = this.lastSent === null;
    this.lastSent = layout;
    this.hiddenConfirmed = false;
    const done = () => {
      if (this.lastSent === layout && !layout.visible) this.hiddenConfirmed = true;
      answered?.();
    };
    if (first && !layout.visible && !layout.sessionId) {
      done();
      return;
    }
    this.layoutCalls++;
    const args = { ...layout };
    // Calls go in order; a failure leaves the view as the native side has it.
    this.queue = this.queue.then(() => this.deps.call("browser_layout", args)).then(done, done);
  }

  private sendPins(): void {
    const zoom = this.deps.zoom();
    const pins = [...this.registrations.values()]
      .filter((r) => r.tab !== undefined && r.rect.width > 0 && r.rect.height > 0)
      .map((r) => ({ tab: r.tab, ...scaleRect(r.rect, zoom) }));
    const text = JSON.stringify(pins);
    if (text === this.pinsSent) return;
    this.pinsSent = text;
    this.queue = this.queue.then(() => this.deps.call("browser_pins", { pins })).catch(() => {});
  }

  // The empty list the native side is told once at start.
  start(): void {
    this.pinsSent = "[]";
    this.queue = this.queue.then(() => this.deps.call("browser_pins", { pins: [] })).catch(() => {});
  }
}

function sameRect(a: Rect, b: Rect): boolean {
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

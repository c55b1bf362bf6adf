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

// One view's cover: the main view's, or a pinned tab's.
interface Cover {
  state: CoverState;
  // The snapshot asked for this cover; a newer one makes older answers stale.
  seq: number;
  shown: Picture | null;
}

const freshCover = (): Cover => ({ state: "live", seq: 0, shown: null });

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
  private seq = 0;
  private main: Cover = freshCover();
  private pins = new Map<number, Cover>();
  private placedSession: string | null = null;
  private lastSent: Layout | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private flushing = false;
  private pinsSent = "[]";
  // The last hiding layout was answered.
  private hiddenConfirmed = false;
  // The last pins call was answered.
  private pinsConfirmed = true;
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

  // The picture standing in for the session's main view, or for a pinned tab.
  picture(sessionId: string, tab?: number): Picture | null {
    if (tab !== undefined) return this.pins.get(tab)?.shown ?? null;
    return this.placedSession === sessionId ? this.main.shown : null;
  }

  // The pane painted the picture: the live view may go.
  picturePainted(seq: number): void {
    for (const cover of [this.main, ...this.pins.values()]) {
      if (cover.state !== "snapping" || !cover.shown || cover.shown.seq !== seq) continue;
      cover.state = "hidden";
      this.schedule();
    }
  }

  // The picture could not be shown: the view goes at once, as with none in
  // time; one that stood in while the view came back just goes.
  pictureFailed(seq: number): void {
    for (const cover of [this.main, ...this.pins.values()]) {
      if (!cover.shown || cover.shown.seq !== seq) continue;
      cover.shown = null;
      if (cover.state === "snapping") cover.state = "hidden";
      else if (cover.state === "restoring") cover.state = "live";
      this.deps.onChange();
      this.schedule();
    }
  }

  covered(tab?: number): boolean {
    const cover = tab !== undefined ? this.pins.get(tab) : this.main;
    return !!cover && cover.state !== "live";
  }

  private schedule(): void {
    if (this.flushing) return;
    this.flushing = true;
    this.deps.frame(() => {
      this.flushing = false;
      this.flush();
    });
  }

  private pinRegistrations(): (Registration & { tab: number })[] {
    return [...this.registrations.values()].filter((r): r is Registration & { tab: number } => r.tab !== undefined && r.rect.width > 0 && r.rect.height > 0);
  }

  private wanted(r: Registration, shotCovers: boolean): boolean {
    return isCovered({
      area: r.rect,
      layers: this.layers,
      pointerEventsOff: this.pointerEventsOff,
      suggestionsOpen: this.suggestions.has(r.sessionId),
      shooting: shotCovers,
    });
  }

  private step(cover: Cover, wanted: boolean, snapshot: Record<string, unknown>): void {
    if (wanted && (cover.state === "live" || cover.state === "restoring")) this.startCover(cover, snapshot);
    if (!wanted && (cover.state === "snapping" || cover.state === "hidden")) cover.state = "restoring";
  }

  // The current placement, sent now (the one place layout calls go out).
  flush(): void {
    this.flushPins();
    const main = mainPlacement(this.registrations.values());
    if (!main) {
      this.placedSession = null;
      this.endCover(this.main);
      this.main.state = "live";
      this.send({ sessionId: this.lastSent?.sessionId ?? "", ...EMPTY_RECT, visible: false }, () => this.answerShutters());
      return;
    }
    if (this.placedSession !== main.sessionId) {
      this.placedSession = main.sessionId;
      this.endCover(this.main);
      this.main.state = "live";
    }
    const rect = scaleRect(main.rect, this.deps.zoom());
    this.step(this.main, this.wanted(main, this.shots.has(main.sessionId)), { sessionId: main.sessionId });
    const visible = this.main.state !== "hidden";
    const layout: Layout = { sessionId: main.sessionId, ...rect, visible };
    const sentPicture = this.main.shown;
    const restoring = this.main.state === "restoring";
    this.send(layout, () => {
      this.answerShutters();
      if (restoring) this.dropPictureLater(this.main, sentPicture);
    });
  }

  private startCover(cover: Cover, snapshot: Record<string, unknown>): void {
    const seq = ++this.seq;
    cover.seq = seq;
    cover.state = "snapping";
    let settled = false;
    const give = (answer: unknown) => {
      if (settled) return;
      settled = true;
      // An answer after its cover ended is dropped.
      if (cover.seq !== seq || cover.state !== "snapping") return;
      if (usablePicture(answer)) {
        cover.shown = { url: answer, seq };
        this.deps.onChange();
        return;
      }
      cover.state = "hidden";
      this.schedule();
    };
    this.deps.setTimeout(() => give(null), SNAPSHOT_WAIT_MS);
    this.deps.call("browser_snapshot", snapshot).then(give, () => give(null));
  }

  private endCover(cover: Cover): void {
    cover.seq = ++this.seq;
    if (cover.shown) {
      cover.shown = null;
      this.deps.onChange();
    }
  }

  // The layout that brought the view back answered: the picture it was sent
  // over goes two frames and 500 ms later, unless another took its place.
  private dropPictureLater(cover: Cover, picture: Picture | null): void {
    this.deps.frame(() =>
      this.deps.frame(() =>
        this.deps.setTimeout(() => {
          if (cover.state === "restoring" && cover.shown === picture) {
            cover.shown = null;
            cover.state = "live";
            this.deps.onChange();
          }
        }, PICTURE_DROP_MS),
      ),
    );
  }

  private answerShutters(): void {
    for (const [sessionId, s] of this.shots) {
      if (s.ready) continue;
      const mainHidden = sessionId !== this.placedSession || (this.hiddenConfirmed && this.lastSent?.visible === false);
      const pinsHidden =
        this.pinsConfirmed &&
        this.pinRegistrations().every((r) => r.sessionId !== sessionId || (s.tab !== null && s.tab !== r.tab) || this.pins.get(r.tab)?.state === "hidden");
      if (!mainHidden || !pinsHidden) continue;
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

  // Pinned views cover per tab as the main view does; a hidden one leaves
  // the list, so the native side takes it off the screen.
  private flushPins(): void {
    const regs = this.pinRegistrations();
    for (const [tab, cover] of this.pins) {
      if (regs.some((r) => r.tab === tab)) continue;
      this.endCover(cover);
      this.pins.delete(tab);
    }
    for (const r of regs) {
      let cover = this.pins.get(r.tab);
      if (!cover) {
        cover = freshCover();
        this.pins.set(r.tab, cover);
      }
      const shot = this.shots.get(r.sessionId);
      this.step(cover, this.wanted(r, !!shot && (shot.tab === null || shot.tab === r.tab)), { sessionId: r.sessionId, tab: r.tab });
    }
    const zoom = this.deps.zoom();
    const pins = regs.filter((r) => this.pins.get(r.tab)!.state !== "hidden").map((r) => ({ tab: r.tab, ...scaleRect(r.rect, zoom) }));
    const restoring = regs
      .map((r) => this.pins.get(r.tab)!)
      .filter((c) => c.state === "restoring")
      .map((c) => [c, c.shown] as const);
    const answered = () => {
      for (const [cover, picture] of restoring) this.dropPictureLater(cover, picture);
      this.answerShutters();
    };
    const text = JSON.stringify(pins);
    if (text === this.pinsSent) {
      if (restoring.length) this.queue = this.queue.then(answered, answered);
      return;
    }
    this.pinsSent = text;
    this.pinsConfirmed = false;
    const done = () => {
      if (this.pinsSent === text) this.pinsConfirmed = true;
      answered();
    };
    this.queue = this.queue.then(() => this.deps.call("browser_pins", { pins })).then(done, done);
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

// The components that draw a bot's (or a task's) face: inline SVG that
// breathes, bobs, blinks and glances, and with `follow` turns its eyes toward
// the pointer; or, for places that want no motion, the static picture.
import { useEffect, useMemo, useRef, type CSSProperties } from "react";
import type { Avatar } from "../botchat/face";
import { faceModel, faces, type FaceModel } from "../faces";
import { eyeEllipse, eyeTurns, followStep, stopThreshold, type EyeEllipse, type Look } from "./gaze";
import "./faces.css";

export interface BotFaceProps {
  seed: string;
  // A bot's avatar; null or absent draws the seed's own traits.
  avatar?: Avatar | null;
  size?: number;
  title?: string;
  // `hover` (the default) moves only while hovered; `always` moves on its own.
  animate?: "hover" | "always";
  // Eyes track the pointer; implies `always`.
  follow?: boolean;
  // No pointer tracking is set up at all, even with `follow`.
  still?: boolean;
}

// The generator writes its petals as circle elements; drawn here as the same.
function circleOf(text: string): [string, string, string] {
  const at = (name: string) => new RegExp(`${name}="([^"]*)"`).exec(text)?.[1] ?? "0";
  return [at("cx"), at("cy"), at("r")];
}

export function stillFace(model: FaceModel, size: number): string {
  return faces.faceDataUrl(faces.faceText(model, size));
}

const canTrack = () =>
  typeof window !== "undefined" &&
  typeof window.matchMedia === "function" &&
  window.matchMedia("(hover: hover) and (pointer: fine)").matches &&
  !window.matchMedia("(prefers-reduced-motion: reduce)").matches;

// The eye ellipse measured on the drawn head.
function measureEllipse(body: SVGPathElement | null, model: FaceModel): EyeEllipse {
  const svg = body?.ownerSVGElement;
  if (!body || !svg || typeof body.isPointInFill !== "function") return { x: model.radius, y: model.radius };
  const point = svg.createSVGPoint();
  const inside = (x: number, y: number) => {
    point.x = x;
    point.y = y;
    return body.isPointInFill(point);
  };
  return eyeEllipse(inside, model.centre, model.eyes);
}

function useGaze(enabled: boolean, model: FaceModel, size: number, root: React.RefObject<HTMLSpanElement | null>) {
  useEffect(() => {
    const el = root.current;
    if (!enabled || !el || !canTrack()) return;
    const body = el.querySelector<SVGPathElement>(".face-body");
    const eyes = [...el.querySelectorAll<SVGGElement>(".face-gaze")];
    let ellipse = measureEllipse(body, model);
    let pointer: { x: number; y: number } | null = null;
    let look: Look = { x: 0, y: 0 };
    let frame = 0;
    let last = 0;
    const threshold = stopThreshold(size);
    el.dataset.tracking = "";
    const draw = () => {
      const turns = eyeTurns(model.eyes, model.centre, ellipse, look);
      eyes.forEach((g, i) => {
        const t = turns[i];
        g.style.transform = `translate(${t.dx.toFixed(2)}px, ${t.dy.toFixed(2)}px) rotate(${t.turn.toFixed(2)}deg) scale(${t.sx.toFixed(3)}, ${t.sy.toFixed(3)})`;
      });
    };
    const tick = (now: number) => {
      const r = el.getBoundingClientRect();
      const radius = ((r.width / 2) * model.radius) / 50 || 1;
      const target = pointer ? { x: (pointer.x - (r.left + r.width / 2)) / radius, y: (pointer.y - (r.top + r.height / 2)) / radius } : { x: 0, y: 0 };
      const step = followStep(look, target, last ? now - last : 16, threshold);
      last = now;
      look = step.look;
      draw();
      frame = step.settled ? 0 : requestAnimationFrame(tick);
    };
    const wake = () => {
      if (!frame) {
        last = 0;
        frame = requestAnimationFrame(tick);
      }
    };
    const move = (e: PointerEvent) => {
      pointer = { x: e.clientX, y: e.clientY };
      wake();
    };
    const leave = () => {
      pointer = null;
      wake();
    };
    const resize = () => {
      ellipse = measureEllipse(body, model);
      wake();
    };
    window.addEventListener("pointermove", move, { passive: true });
    document.documentElement.addEventListener("pointerleave", leave);
    window.addEventListener("resize", resize);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("pointermove", move);
      document.documentElement.removeEventListener("pointerleave", leave);
      window.removeEventListener("resize", resize);
      delete el.dataset.tracking;
      for (const g of eyes) g.style.transform = "";
    };
  }, [enabled, model, size, root]);
}

// The static picture: an image of the face with no animation.
export function FacePicture({ seed, avatar, size = 18, title }: Pick<BotFaceProps, "seed" | "avatar" | "size" | "title">) {
  const model = faceModel(seed, avatar ?? null);
  return (
    <span className="face" aria-hidden="true" data-shape={model.shape} title={title}>
      <img src={stillFace(model, size)} width={size} height={size} alt="" draggable={false} />
    </span>
  );
}

export function BotFace({ seed, avatar, size = 18, title, animate = "hover", follow = false, still = false }: BotFaceProps) {
  // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the avatar's shape and hue, not by each new object of them
  const model = useMemo(() => faceModel(seed, avatar ?? null), [seed, avatar?.shape, avatar?.hue]);
  const root = useRef<HTMLSpanElement>(null);
  useGaze(follow && !still, model, size, root);
  const m = model.motion;
  const style = {
    "--face-blink": `${m.blink}ms`,
    "--face-glance": `${m.glance}ms`,
    "--face-breathe-delay": `${-m.breathePhase}ms`,
    "--face-bob-delay": `${-m.bobPhase}ms`,
    "--face-blink-delay": `${-m.blinkPhase}ms`,
    "--face-glance-delay": `${-m.glancePhase}ms`,
    "--face-look-x": `${m.lookX}px`,
    "--face-look-y": `${m.lookY}px`,
  } as CSSProperties;
  return (
    <span
      ref={root}
      className="face"
      aria-hidden="true"
      data-shape={model.shape}
      data-animate={follow ? "always" : animate}
      data-follow={follow || undefined}
      title={title}
      style={style}
    >
      <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" width={size} height={size}>
        <g className="face-bob">
          <g className="face-breathe" style={{ transformOrigin: `${model.centre[0]}px ${model.centre[1]}px` }}>
            <g fill={model.head}>
              {model.petals.map((p, i) => {
                const [cx, cy, r] = circleOf(p);
                return <circle key={`p${i}`} cx={cx} cy={cy} r={r} />;
              })}
              {model.extras.map((d, i) => (
                <path key={`e${i}`} d={d} />
              ))}
              <path className="face-body" d={model.body} />
            </g>
            <g fill={model.eye} className="face-eyes">
              {model.eyes.map((eye) => (
                <g key={eye.side} className="face-gaze" data-side={eye.side} style={{ transformOrigin: `${eye.cx.toFixed(2)}px ${eye.cy.toFixed(2)}px` }}>
                  <g
                    className="face-glance"
                    data-side={eye.side}
                    style={{ "--face-side": eye.side, transformOrigin: `${eye.cx.toFixed(2)}px ${eye.cy.toFixed(2)}px` } as CSSProperties}
                  >
                    <g
                      className="face-eye"
                      data-side={eye.side}
                      data-tilt={eye.tilt.toFixed(2)}
                      style={{ transformOrigin: `${eye.cx.toFixed(2)}px ${eye.cy.toFixed(2)}px` }}
                    >
                      <path d={eye.d} />
                    </g>
                  </g>
                </g>
              ))}
            </g>
          </g>
        </g>
      </svg>
    </span>
  );
}

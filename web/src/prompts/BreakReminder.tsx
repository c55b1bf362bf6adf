// The break reminder: time in use counted every 30 s while the setting is
// on, and the full-window card that asks for a minute away.
import { useEffect, useRef, useState } from "react";
import { call, desktopShell, isBrowserMode, LOCAL } from "../bridge";
import { isWindowFocused } from "../frame/focus";
import { useStore } from "../prefs";
import { useModal } from "../frame/modal";
import { BREAK_TICK_MS, countdownText, countTick, isActive, REMINDER_LOCK_MS, REMINDER_SECONDS, reminderDue } from "./breaks";
import { breakActivity, breakSetting, closeBreak, showBreak, shownBreak } from "./breakState";
import "./prompts.css";

// Counts while the reminder is on; opens it once the set minutes are used.
export function useBreakCounting(): void {
  const setting = useStore(breakSetting());
  useEffect(() => {
    if (!setting.on) return;
    let lastTick = Date.now();
    let lastInput = Date.now();
    const touch = () => (lastInput = Date.now());
    const kinds = ["keydown", "pointerdown", "pointermove", "wheel"] as const;
    for (const k of kinds) window.addEventListener(k, touch, { capture: true, passive: true });
    let live = true;
    const timer = setInterval(() => {
      const now = Date.now();
      const elapsed = now - lastTick;
      lastTick = now;
      const count = (idle: number | null) => {
        if (!live) return;
        const active = isActive(idle, isWindowFocused(), Date.now() - lastInput);
        breakActivity.set((a) => countTick(a, active, elapsed));
        if (!shownBreak.get() && reminderDue(breakActivity.get(), setting.minutes)) {
          showBreak();
          void desktopShell()?.then((s) => s.focus());
        }
      };
      // A browser tab has no desktop command to ask; its focus rule decides.
      if (isBrowserMode()) return count(null);
      call<number>("idle_seconds", {}, LOCAL)
        .then((s) => (typeof s === "number" && Number.isFinite(s) ? s : null))
        .catch(() => null)
        .then(count);
    }, BREAK_TICK_MS);
    return () => {
      live = false;
      clearInterval(timer);
      for (const k of kinds) window.removeEventListener(k, touch, { capture: true });
    };
  }, [setting.on, setting.minutes]);
}

function Figure({ name }: { name: string }) {
  return (
    <svg className="br-figure" data-exercise={name} viewBox="0 0 120 140" width="120" height="140" aria-hidden="true">
      <g className="br-body" stroke="currentColor" strokeWidth="4" strokeLinecap="round" fill="none">
        <circle cx="60" cy="24" r="12" />
        <line x1="60" y1="36" x2="60" y2="84" />
        <line className="br-arm-left" x1="60" y1="50" x2="36" y2="70" />
        <line className="br-arm-right" x1="60" y1="50" x2="84" y2="70" />
        <line className="br-leg-left" x1="60" y1="84" x2="44" y2="124" />
        <line className="br-leg-right" x1="60" y1="84" x2="76" y2="124" />
      </g>
    </svg>
  );
}

export function BreakReminder() {
  const shown = useStore(shownBreak);
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer, shown !== null);
  const [now, setNow] = useState(() => Date.now());
  const [tilt, setTilt] = useState({ x: 0, y: 0 });
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!shown) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, [shown]);
  // Escape is ignored for the first 10 s; no other key reaches the window
  // but the shortcuts of modal layers.
  useEffect(() => {
    if (!shown) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (Date.now() - shown.openedAt >= REMINDER_LOCK_MS) closeBreak();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [shown]);
  if (!shown) return null;
  const elapsed = Math.max(0, now - shown.openedAt);
  const locked = elapsed < REMINDER_LOCK_MS;
  const left = Math.max(0, REMINDER_SECONDS - elapsed / 1000);
  const reduced = typeof matchMedia !== "undefined" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  return (
    <div
      ref={layer}
      className="br-layer"
      role="dialog"
      aria-modal="true"
      aria-label="Time for a break"
      onPointerMove={(e) => {
        if (reduced || !card.current) return;
        const r = card.current.getBoundingClientRect();
        setTilt({ x: ((e.clientY - (r.top + r.height / 2)) / r.height) * -8, y: ((e.clientX - (r.left + r.width / 2)) / r.width) * 8 });
      }}
    >
      <div ref={card} className="br-card" style={reduced ? undefined : { transform: `perspective(800px) rotateX(${tilt.x}deg) rotateY(${tilt.y}deg)` }}>
        <Figure name={shown.exercise.name} />
        <h2 className="br-name">{shown.exercise.name}</h2>
        <p className="br-text">{shown.exercise.text}</p>
        <div className="br-bars" aria-hidden="true">
          {Array.from({ length: REMINDER_SECONDS }, (_, i) => (
            <span key={i} className="br-bar" data-on={i < Math.ceil(left) ? "" : undefined} />
          ))}
        </div>
        <div className="br-time" role="timer">
          {countdownText(left)}
        </div>
        <button type="button" className="br-back" disabled={locked} onClick={() => closeBreak()}>
          I'm back
        </button>
      </div>
    </div>
  );
}

// The context meter: how full the agent's context is, from the latest
// compaction or turn end.

import type { AgentEvent } from "../store/types";

export interface ContextUse {
  used: number;
  max: number;
}

export function contextUse(events: AgentEvent[]): ContextUse | null {
  let max = 0;
  for (const e of events) {
    const w = (e.payload.usage as { contextWindow?: { maxTokens?: number } } | undefined)?.contextWindow;
    if (e.payload.type === "turn_completed" && w?.maxTokens) max = w.maxTokens;
  }
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (e.subagent) continue;
    if (e.payload.type === "turn_completed") {
      const w = (e.payload.usage as { contextWindow?: { usedTokens?: number; maxTokens?: number } } | undefined)?.contextWindow;
      if (w?.maxTokens) return { used: w.usedTokens ?? 0, max: w.maxTokens };
    }
    if (e.payload.type === "context_compacted" && typeof e.payload.postTokens === "number" && max > 0) {
      return { used: e.payload.postTokens, max };
    }
  }
  return null;
}

export function meterText(u: ContextUse): { label: string; tip: string; pct: number; warn: boolean } {
  const pct = Math.min(100, Math.round((u.used / u.max) * 100));
  return {
    label: `Context ${pct}% full`,
    tip: `${u.used.toLocaleString("en-US")} / ${u.max.toLocaleString("en-US")} · ${pct}% used`,
    pct,
    warn: pct >= 80,
  };
}

export function ContextMeter({ events }: { events: AgentEvent[] }) {
  const use = contextUse(events);
  if (!use) return null;
  const m = meterText(use);
  const r = 7;
  const c = 2 * Math.PI * r;
  return (
    <span className="cmp-meter" role="img" aria-label={m.label} title={m.tip} data-warn={m.warn ? "" : undefined}>
      <svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
        <circle cx="9" cy="9" r={r} fill="none" stroke="var(--border)" strokeWidth="2.5" />
        <circle
          cx="9"
          cy="9"
          r={r}
          fill="none"
          stroke={m.warn ? "var(--warn)" : "var(--accent)"}
          strokeWidth="2.5"
          strokeDasharray={`${(c * m.pct) / 100} ${c}`}
          transform="rotate(-90 9 9)"
        />
      </svg>
    </span>
  );
}

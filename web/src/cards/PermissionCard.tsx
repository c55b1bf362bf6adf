// A permission request: the tool's argument, its description, and the
// options in kind order.
import { useEffect, useMemo, useRef, useState } from "react";
import { focusAfterCard } from "../frame/keyboardFocus";
import { navigation } from "../frame/navigation";
import { Markdown } from "../markdown/Markdown";
import { useChoiceOwner } from "../shortcuts";
import { respondPermission, type CardDeps } from "./actions";
import { initialSelection, permissionArgument, permissionDescription, permissionKey, planOf, sortOptions, type PermissionAsk } from "./asks";
import { currentPlans } from "./deps";

export function PermissionCard({
  sessionId,
  ask,
  live,
  deps,
  rank = 2,
  descriptionMax,
}: {
  sessionId: string;
  ask: PermissionAsk;
  live: boolean;
  deps: CardDeps;
  rank?: number;
  descriptionMax?: number;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const options = useMemo(() => sortOptions(ask.options), [ask.options]);
  const [selected, setSelected] = useState<string | null>(() => initialSelection(options));
  const [sent, setSent] = useState(false);
  const plan = planOf(ask);
  const argument = plan ? null : permissionArgument(ask.input);
  const full = permissionDescription(ask);
  // Beside a bot's chat the description is cut (its task's cards are small).
  const description = descriptionMax && full.length > descriptionMax ? full.slice(0, descriptionMax - 1) + "…" : full;

  const answer = async (optionId: string) => {
    if (sent) return;
    setSelected(optionId);
    setSent(true);
    focusAfterCard(ref.current);
    // Sent once: a failure is told in the error line and the card stays off.
    await respondPermission(deps, sessionId, ask.requestId, optionId);
  };
  const keys = useChoiceOwner(
    ref,
    rank,
    (key) => {
      if (sent) return false;
      const r = permissionKey(options, selected, key);
      setSelected(r.selected);
      // Enter on a focused button is left to it: a number brings the focus
      // held in the card along to the option it selects, so Enter answers
      // that one.
      const card = ref.current;
      if (key !== "Enter" && r.took && r.selected !== null && card?.contains(document.activeElement)) {
        card.querySelector<HTMLElement>(`[data-option="${CSS.escape(r.selected)}"]`)?.focus();
      }
      if (r.answer) void answer(r.answer);
      return r.took;
    },
    live && !sent,
  );
  useEffect(() => {
    if (plan) currentPlans.set((p) => (p[sessionId] === plan ? p : { ...p, [sessionId]: plan }));
  }, [plan, sessionId]);

  return (
    <div
      ref={ref}
      className="card card-permission"
      data-kind="permission"
      data-request={ask.requestId}
      data-owns={keys.owns || undefined}
      data-ring={(keys.owns && keys.many) || undefined}
      role="group"
      aria-label={description || undefined}
    >
      {argument && <pre className="card-argument">{argument}</pre>}
      {plan ? (
        // The plan itself is read in the plan view.
        <div className="card-description card-plan">
          <Markdown text={description} />
        </div>
      ) : (
        <div className="card-description">{description}</div>
      )}
      {plan && (
        <button
          type="button"
          className="card-outline"
          onClick={() => navigation.set((s) => ({ ...s, panels: { ...s.panels, [sessionId]: { ...(s.panels[sessionId] ?? {}), open: true, tab: "plan" } } }))}
        >
          View plan
        </button>
      )}
      <div className="card-options">
        {options.map((o, i) => (
          <button
            key={o.id}
            type="button"
            className={o.kind === "once" ? "card-primary" : o.kind === "deny" ? "card-destructive" : "card-outline"}
            data-option={o.id}
            data-selected={selected === o.id || undefined}
            aria-pressed={selected === o.id}
            disabled={sent || !live}
            onClick={() => void answer(o.id)}
          >
            {keys.owns && i < 9 && <kbd className="card-number">{i + 1}</kbd>}
            {o.label}
          </button>
        ))}
      </div>
    </div>
  );
}

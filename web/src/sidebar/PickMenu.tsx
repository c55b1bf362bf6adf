// A small list menu of names (the project filter's hover menu, the space menu).
import { useRef } from "react";
import { useMenuDismiss } from "./useMenuDismiss";

export interface PickEntry {
  value: string | null;
  label: string;
}

export function PickMenu({
  label,
  entries,
  current,
  pick,
  close,
  onPointerLeave,
}: {
  label: string;
  entries: PickEntry[];
  current: string | null;
  pick: (value: string | null) => void;
  close: () => void;
  onPointerLeave?: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useMenuDismiss(ref, close, false);
  return (
    <div
      ref={ref}
      className="sb-menu sb-pick"
      role="menu"
      aria-label={label}
      onPointerLeave={onPointerLeave}
      onKeyDown={(e) => {
        if (e.key === "Escape") close();
      }}
    >
      {entries.map((e) => (
        <button
          key={e.value ?? ""}
          type="button"
          role="menuitemradio"
          aria-checked={e.value === current}
          onClick={() => {
            pick(e.value);
            close();
          }}
        >
          {e.label}
        </button>
      ))}
    </div>
  );
}

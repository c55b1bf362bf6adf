// A small list menu of names (the project filter's hover menu, the space menu).
import { useRef, type RefObject } from "react";
import { useMenuLayer } from "../frame/menuKeys";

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
  hovered = false,
  toggle,
}: {
  label: string;
  entries: PickEntry[];
  current: string | null;
  pick: (value: string | null) => void;
  close: () => void;
  onPointerLeave?: () => void;
  // Shown by hovering: it leaves the focus where it is.
  hovered?: boolean;
  // The button that opens and closes it.
  toggle?: RefObject<HTMLElement | null>;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const done = useMenuLayer(ref, close, { focus: !hovered, toggle });
  return (
    <div ref={ref} className="sb-menu sb-pick" role="menu" aria-label={label} onPointerLeave={onPointerLeave}>
      {entries.map((e) => (
        <button
          key={e.value ?? ""}
          type="button"
          role="menuitemradio"
          aria-checked={e.value === current}
          onClick={() => {
            pick(e.value);
            done();
          }}
        >
          {e.label}
        </button>
      ))}
    </div>
  );
}

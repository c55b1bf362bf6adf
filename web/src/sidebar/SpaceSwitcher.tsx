// The space switcher: a click steps through "All Spaces" and each space; with
// 4 or more spaces it opens a menu of them instead.
import { useMemo, useRef, useState } from "react";
import { PREFS, usePref } from "../prefs";
import { useSessions } from "../sessions";
import { PickMenu } from "./PickMenu";
import { SPACE_MENU_AT, stepSpace } from "./filterStep";
import { letterOf } from "./rail";
import { useOnRail } from "../frame/SidebarPane";
import "./sidebar.css";

export function SpaceSwitcher() {
  // Shared with the sidebar's list and the settings page's Spaces tab.
  const [space, setSpace] = usePref(PREFS.space);
  const [storedSpaces] = usePref(PREFS.spaces);
  const projects = useSessions((s) => s.allProjects());
  const [menu, setMenu] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const rail = useOnRail();
  // Spaces in their stored order, then those only projects name.
  const spaces = useMemo(() => {
    const out = [...storedSpaces];
    for (const p of projects) if (p.space && !out.includes(p.space)) out.push(p.space);
    return out;
  }, [projects, storedSpaces]);
  if (spaces.length === 0) return null;
  const withMenu = spaces.length >= SPACE_MENU_AT;
  const name = space ?? "All Spaces";
  return (
    <div className="sb sb-space-box">
      <button
        ref={button}
        type="button"
        className="sb-space"
        aria-label={`Space: ${name}`}
        data-letter={letterOf(name)}
        title={rail ? name : undefined}
        aria-haspopup={withMenu ? "menu" : undefined}
        aria-expanded={withMenu ? menu : undefined}
        onClick={() => (withMenu ? setMenu((m) => !m) : setSpace(stepSpace(spaces, space)))}
      >
        {name}
      </button>
      {menu && withMenu && (
        <PickMenu
          label="Spaces"
          entries={[{ value: null, label: "All Spaces" }, ...spaces.map((name) => ({ value: name, label: name }))]}
          current={space}
          pick={setSpace}
          close={() => setMenu(false)}
          toggle={button}
        />
      )}
    </div>
  );
}

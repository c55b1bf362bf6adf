import { useEffect, useState } from "react";
import { isBrowserMode, linkState } from "../bridge";
import { useStore } from "../prefs";

// The link's trouble as a line under the title strip: a failure stays shown
// until the link is open again. The screens that cover the window show it
// too, so a refused token or a stopped server is read where the user looks.
export function LinkNote() {
  const state = useStore(linkState);
  const [lastError, setLastError] = useState<{ text: string; refused: boolean } | null>(null);
  useEffect(() => {
    if (state.kind === "closed") setLastError({ text: state.error, refused: state.refused === true });
    if (state.kind === "open") setLastError(null);
  }, [state]);
  if (!isBrowserMode() || state.kind === "open" || !lastError) return null;
  // A page can only try its own address again: a server started again on
  // another port is reached by the address it printed.
  const lost = !lastError.refused;
  return (
    <>
      <div className="link-note" role="status">
        {lastError.text}
      </div>
      {lost && (
        <div className="link-hint">
          Tasks show their last known state until the server answers again. If it started again on another port, open the address it printed (nolm server status
          shows the port).
        </div>
      )}
    </>
  );
}

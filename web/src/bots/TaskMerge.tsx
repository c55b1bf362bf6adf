// A ready task's merge control in a bot's Tasks panel, or, while this window
// cannot merge it, an icon whose tooltip says why.
import { useState } from "react";
import { errorText } from "../bridge";

export function TaskMerge({ blocked, merge }: { blocked: string | null; merge: () => Promise<void> }) {
  const [state, setState] = useState<{ running: boolean; error: string | null }>({ running: false, error: null });
  if (blocked !== null)
    return (
      <span className="tasks-merge-blocked" role="img" aria-label={blocked} title={blocked}>
        ⊘
      </span>
    );
  const run = async (e: React.MouseEvent) => {
    e.stopPropagation();
    setState({ running: true, error: null });
    try {
      await merge();
      setState({ running: false, error: null });
    } catch (err) {
      setState({ running: false, error: errorText(err) });
    }
  };
  return (
    <button type="button" className="tasks-merge" disabled={state.running} title={state.error ?? undefined} onClick={(e) => void run(e)}>
      {state.running ? "Merging…" : state.error !== null ? "Failed" : "Merge"}
    </button>
  );
}

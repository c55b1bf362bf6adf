// The PR view bound to a session: its branch, folder and project.
import { useEffect, useRef } from "react";
import { useSessionStore } from "../store";
import { PullRequestPanel } from "./PullRequestPanel";
import { sessionBranch } from "./state";
import { usePullRequests } from "./usePullRequests";

export function SessionPullRequests({ sessionId, refresh }: { sessionId: string; refresh: number }) {
  const store = useSessionStore();
  const item = store.find(sessionId);
  const branch = item ? sessionBranch(item) : null;
  const pulls = usePullRequests(item?.cwd ?? "", item?.projectPath ?? "", branch, true);
  // The panel's Refresh (and `panel.refresh`) reads again.
  const seen = useRef(refresh);
  useEffect(() => {
    if (seen.current === refresh) return;
    seen.current = refresh;
    pulls.refresh();
  }, [refresh, pulls]);
  return <PullRequestPanel branch={branch} folder={item?.cwd ?? ""} pulls={pulls} />;
}

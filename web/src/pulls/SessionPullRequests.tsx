// The PR view bound to a session: its branch, folder and project.
import { useEffect, useRef } from "react";
import { useSessions } from "../sessions";
import { sameFields } from "../store/select";
import { PullRequestPanel } from "./PullRequestPanel";
import { sessionBranch } from "./state";
import { usePullRequests } from "./usePullRequests";
import { useBots } from "../bots";
import { AutoMergeHint } from "../bots/AutoMergeHint";
import { botOfSession } from "../bots/bots";

export function SessionPullRequests({ sessionId, refresh }: { sessionId: string; refresh: number }) {
  const { item, visible } = useSessions((s) => ({ item: s.find(sessionId), visible: s.visibleItems() }), sameFields);
  const branch = item ? sessionBranch(item) : null;
  const pulls = usePullRequests(item?.cwd ?? "", item?.projectPath ?? "", branch, true);
  // The panel's Refresh (and `panel.refresh`) reads again.
  const seen = useRef(refresh);
  useEffect(() => {
    if (seen.current === refresh) return;
    seen.current = refresh;
    pulls.refresh();
  }, [refresh, pulls]);
  const bot = botOfSession(useBots(), visible, sessionId);
  const hint = bot && typeof bot.autoMerge === "boolean" ? bot : null;
  return <PullRequestPanel branch={branch} folder={item?.cwd ?? ""} pulls={pulls} underMerge={hint ? () => <AutoMergeHint bot={hint} /> : undefined} />;
}

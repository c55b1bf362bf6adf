// The new-task page: the composer in the middle of the empty main sheet and
// the counts of the project's tasks under it.

import { useSyncExternalStore } from "react";
import { QuickActions } from "../panel/QuickActions";
import { marksStore } from "../pulls/marks";
import { badgeOf, sessionBranch, type PrMark } from "../pulls/state";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { SessionIndexItem } from "../store/types";
import { Composer, currentProject } from "./Composer";
import { useComposerState } from "./state";
import { useBots } from "../bots";
import { BotFace } from "../bots/BotFace";
import { botAt, botAvatar, greetingOf, type Bot } from "../bots/bots";

// A bot's home: its greeting texts drawn as its replies, as plain text.
export function BotGreeting({ bot }: { bot: Bot }) {
  const texts = greetingOf(bot);
  if (texts.length === 0) return null;
  return (
    <div className="bot-greeting" aria-label={`${bot.name} says`}>
      {texts.map((text, i) => (
        <div key={i} className="bot-greeting-reply">
          <BotFace seed={bot.id} avatar={botAvatar(bot)} size={22} />
          <p className="bot-greeting-text">{text}</p>
        </div>
      ))}
    </div>
  );
}

export interface TaskCounts {
  working: number;
  readyToMerge: number;
  checksRunning: number;
  other: number;
}

export function countTasks(
  items: SessionIndexItem[],
  live: (i: SessionIndexItem) => string,
  prOf: (i: SessionIndexItem) => PrMark | undefined = () => undefined,
): TaskCounts {
  const c: TaskCounts = { working: 0, readyToMerge: 0, checksRunning: 0, other: 0 };
  for (const i of items) {
    const pr = prOf(i);
    const badge = pr && pr.state === "OPEN" ? badgeOf(pr) : null;
    if (live(i) === "in_progress") c.working++;
    else if (badge === "ready") c.readyToMerge++;
    else if (badge === "checksRunning") c.checksRunning++;
    else c.other++;
  }
  return c;
}

export function countsLabel(c: TaskCounts): string {
  const parts: string[] = [];
  if (c.working) parts.push(`${c.working} working`);
  if (c.readyToMerge) parts.push(`${c.readyToMerge} ready to merge`);
  if (c.checksRunning) parts.push(`${c.checksRunning} with checks running`);
  if (c.other) {
    const word = parts.length ? "other task" : "idle task";
    parts.push(`${c.other} ${word}${c.other > 1 ? "s" : ""}`);
  }
  return parts.length ? `${parts.join(", ")}. Open Tasks.` : "";
}

export function NewTask() {
  const store = sessionStore;
  const state = useComposerState();
  const { projects, visible } = useSessions((s) => ({ projects: s.allProjects(), visible: s.visibleItems() }), sameFields);
  const project = currentProject(projects);
  const bot = botAt(useBots(), state.project ?? "");
  const items = project ? visible.filter((i) => i.projectPath === project.path && !i.hidden) : [];
  useSyncExternalStore(marksStore.subscribe, marksStore.getVersion, marksStore.getVersion);
  const label = countsLabel(
    countTasks(
      items,
      (i) => store.statusOf(i),
      (i) => marksStore.markFor(i.projectPath, sessionBranch(i)),
    ),
  );
  return (
    <div className="new-task" data-draft={state.draft?.id}>
      <div className="new-task-inner">
        {bot && project?.path === bot.path && <BotGreeting bot={bot} />}
        {!bot && <QuickActions sessionId={null} cwd={project?.path ?? null} />}
        <Composer sessionId={null} />
        {label && <p className="new-task-counts">{label}</p>}
      </div>
    </div>
  );
}

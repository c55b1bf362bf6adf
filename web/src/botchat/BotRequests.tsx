// Beside a bot's chat: the bot's tasks that wait for the user, one at a time,
// each with its first open ask drawn as its card.
import { useState, type ReactNode } from "react";
import type { AgentEvent } from "../store/types";

export interface WaitingTask {
  sessionId: string;
  title: string;
  // The task's loaded events, null while its transcript is not loaded.
  events: AgentEvent[] | null;
}

// A permission's description as the bot's side shows it.
export const REQUEST_DESCRIPTION_MAX = 140;
export function cutDescription(text: string): string {
  return text.length > REQUEST_DESCRIPTION_MAX ? text.slice(0, REQUEST_DESCRIPTION_MAX - 1) + "…" : text;
}

export function BotRequests({
  tasks,
  renderCard,
  open,
}: {
  tasks: WaitingTask[];
  renderCard: (task: WaitingTask & { events: AgentEvent[] }) => ReactNode;
  open: (sessionId: string) => void;
}) {
  const [at, setAt] = useState(0);
  if (!tasks.length) return null;
  const index = Math.min(at, tasks.length - 1);
  const task = tasks[index];
  return (
    <section className="bc-requests" aria-label="Requests of the bot's tasks" data-task={task.sessionId}>
      <header className="bc-requests-head">
        <span className="bc-requests-title">{task.title || "Task"}</span>
        <span className="bc-requests-waiting">Waiting for you</span>
        {tasks.length > 1 && (
          <span className="bc-requests-nav">
            <button type="button" aria-label="Previous request" disabled={index === 0} onClick={() => setAt(index - 1)}>
              ‹
            </button>
            <span className="bc-requests-pos">
              {index + 1}/{tasks.length}
            </span>
            <button type="button" aria-label="Next request" disabled={index === tasks.length - 1} onClick={() => setAt(index + 1)}>
              ›
            </button>
          </span>
        )}
      </header>
      {task.events === null ? (
        <div className="bc-requests-loading">
          Loading the request…{" "}
          <button type="button" className="bc-link" onClick={() => open(task.sessionId)}>
            Open
          </button>
        </div>
      ) : (
        renderCard({ ...task, events: task.events })
      )}
    </section>
  );
}

// A picked issue beside the list: the sessions linked to it, its card, and
// the start box that sends it to a bot or starts a task on it.
import { useState } from "react";
import { call, LOCAL, serverOf } from "../bridge";
import { sendToBot } from "./send";
import { useBots } from "../bots";
import { BotFace } from "../bots/BotFace";
import { botAvatar, botOfSession, machineOf } from "../bots/bots";
import { device } from "../composer/send";
import { ProjectPicker } from "../composer/Pickers";
import { readyCheckout } from "../lists/checkouts";
import { StartBox, type StartRequest } from "../lists/StartBox";
import { openSession, useCheckoutChoice } from "../pulls/PullDetails";
import { cloneLine } from "../pulls/view";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { Project, SessionIndexItem } from "../store/types";
import { issueCaches } from "./cache";
import { readDetail, type LinkedIssue } from "./details";
import { lazyView } from "../frame/lazy";

const IssuePanel = lazyView<{ issues: LinkedIssue[]; refresh?: number }, typeof import("./IssuePanel")>(() => import("./IssuePanel"), "IssuePanel");
import { issuePrompt, type Issue } from "./logic";

function statusWord(item: SessionIndexItem, status: string, asking: boolean): string {
  if (item.archived) return "Settled";
  if (asking) return "Waiting on you";
  if (status === "in_progress") return "Working";
  if (status === "completed") return "Done";
  return "Idle";
}

function TaskLine({ sessions }: { sessions: SessionIndexItem[] }) {
  const store = sessionStore;
  const bots = useBots();
  const { items, asking } = useSessions((s) => ({ items: s.visibleItems(), asking: s.asking() }), sameFields);
  if (!sessions.length) return null;
  return (
    <div className="lst-task-line">
      <span className="lst-muted">{sessions.length > 1 ? `Tasks · ${sessions.length}` : "Task"}</span>
      {sessions.map((s) => {
        const b = botOfSession(bots, items, s.sessionId);
        return (
          <button key={s.sessionId} type="button" className="lst-link" onClick={() => openSession(s.sessionId)}>
            {b ? <BotFace seed={b.id} avatar={botAvatar(b)} size={14} /> : <span aria-hidden="true">▣</span>}
            {s.title}
            <span className="lst-muted">{statusWord(s, store.statusOf(s), asking.has(s.sessionId))}</span>
          </button>
        );
      })}
    </div>
  );
}

export function IssueDetails({ issue, sessions, refresh }: { issue: Issue; sessions: SessionIndexItem[]; refresh: number }) {
  return (
    <div className="iss-details" data-identifier={issue.identifier}>
      <TaskLine sessions={sessions} />
      <IssuePanel issues={[{ identifier: issue.identifier, id: issue.id, title: issue.title, url: issue.url, tracker: issue.tracker }]} refresh={refresh} />
      <IssueStart issue={issue} />
    </div>
  );
}

function IssueStart({ issue }: { issue: Issue }) {
  const projects = useSessions((s) => s.allProjects());
  const github = issue.tracker === "github";
  const slug = github ? issue.identifier.slice(0, issue.identifier.lastIndexOf("#")).toLowerCase() : "";
  const { chosen, picker } = useCheckoutChoice(slug, null);
  const [project, setProject] = useState<Project | null>(null);
  const [worktree, setWorktree] = useState(true);
  const [cloning, setCloning] = useState<{ line: string | null } | null>(null);
  const run = async (req: StartRequest): Promise<string | null> => {
    if (req.mode === "bot" && req.bot) return sendToBot(call, req.bot, machineOf(req.bot), issue, req.text);
    let cwd: string | null = github ? null : (project?.path ?? null);
    if (github && chosen) {
      if (chosen.kind === "clone") setCloning({ line: null });
      try {
        cwd = await readyCheckout(chosen, {
          projectsOf: (m) => sessionStore.allProjects().filter((p) => serverOf(p.path) === m),
          setProjects: (m, list) => sessionStore.setProjects(m, list),
          onProgress: (line) => {
            const l = cloneLine(line);
            if (l) setCloning({ line: l });
          },
        });
      } finally {
        setCloning(null);
      }
    }
    if (!cwd) throw new Error("Pick a project for this issue first.");
    await readDetail(issue).catch(() => {});
    const description = issueCaches.details.get(issue.identifier)?.detail.description ?? null;
    const sent = req.settings.sent(true);
    // The chosen model must be one the machine offers.
    const models = req.settings.models;
    const model = models.length && !models.some((m) => m.id === sent.model) ? models[0].id : sent.model;
    const id = await sessionStore.send({
      sessionId: null,
      prompt: issuePrompt(issue, description, req.text),
      attachmentPaths: [],
      harness: sent.harness,
      model,
      effort: sent.effort,
      permissionMode: sent.permissionMode,
      fast: sent.fast,
      cwd,
      branch: null,
      useWorktree: worktree,
      baseRef: null,
      issueIds: [issue.identifier],
      device: device(),
      server: serverOf(cwd),
      keepSelection: true,
    });
    if (!id) throw new Error(sessionStore.selectionStore.error ?? "Could not start the task.");
    return "Task started.";
  };
  return (
    <StartBox
      textKey={`issue:${issue.identifier}`}
      label="Note for the agent"
      placeholder="Anything to add? The issue goes with it."
      botVerb="send"
      run={run}
      taskControls={
        <div className="lst-start-line">
          {github ? (
            picker
          ) : (
            <ProjectPicker
              repos={projects.map((p) => ({ key: p.path, checkouts: [p] }))}
              current={project}
              machine={project ? serverOf(project.path) : LOCAL}
              onPick={setProject}
            />
          )}
          <label className="lst-muted">
            <input type="checkbox" checked={worktree} onChange={(e) => setWorktree(e.target.checked)} /> Worktree
          </label>
        </div>
      }
      status={
        cloning && (
          <p className="lst-muted" role="status">
            Cloning {slug}
            {cloning.line ? ` · ${cloning.line}` : "…"}
          </p>
        )
      }
    />
  );
}

// A picked pull request beside the list: the sessions on it, its card with
// review comments to pick, and the start box that hands it to a bot or a
// new task in a worktree on its own branch.
import { useState, type ReactNode } from "react";
import { call, errorText, LOCAL, pathOf, serverOf } from "../bridge";
import { serverList } from "../bridge/servers";
import { useBots } from "../bots";
import { BotFace } from "../bots/BotFace";
import { botAvatar, botOfSession, type Bot } from "../bots/bots";
import { beforeOpening, navigation } from "../frame/navigation";
import { openLink } from "../frame/links";
import { useMenuButton } from "../frame/menuKeys";
import { useStore } from "../prefs";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { SessionIndexItem } from "../store/types";
import { StartBox, type StartRequest } from "../lists/StartBox";
import { checkoutChoices, choiceKey, choiceLabel, readyCheckout, type CheckoutChoice } from "../lists/checkouts";
import { PickMenu } from "../lists/pieces";
import { PullRequestPanel, type CommentPicking } from "./PullRequestPanel";
import { usePullRequests } from "./usePullRequests";
import { chipName, cloneLine, prPrompt, startErrorText, togglePick, unresolvedSet, workingSessions, type PrRow, type WorkSubject } from "./view";
import type { PrComment, PullRequest } from "./state";

export function subjectOf(row: PrRow): WorkSubject {
  return { kind: "pr", key: row.key, repo: row.repo, head: row.mark.headRefName, fork: row.listing.isCrossRepository };
}

export function openSession(id: string) {
  navigation.set(beforeOpening);
  sessionStore.select(id);
}

function sessionLabel(item: SessionIndexItem, bot: Bot | undefined): string {
  return `${bot ? `${bot.name} · ` : ""}${item.title}${item.archived ? " · Settled" : ""}`;
}

function Face({ bot, size = 14 }: { item: SessionIndexItem; bot: Bot | undefined; size?: number }) {
  return bot ? (
    <BotFace seed={bot.id} avatar={botAvatar(bot)} size={size} />
  ) : (
    <span className="lst-task-icon" aria-hidden="true">
      ▣
    </span>
  );
}

// The chips of a row: the first session's face, a menu for several.
export function SessionChips({ sessions }: { sessions: SessionIndexItem[] }) {
  const items = useSessions((s) => s.visibleItems());
  const bots = useBots();
  const menu = useMenuButton<HTMLSpanElement, HTMLSpanElement>();
  if (!sessions.length) return null;
  const first = sessions[0];
  const bot = botOfSession(bots, items, first.sessionId);
  const name = chipName(sessions, bot?.name ?? null);
  return (
    <span ref={menu.box} className="lst-pick" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
      <button
        ref={menu.button}
        type="button"
        className="lst-chip"
        aria-label={name}
        title={name}
        aria-haspopup={sessions.length > 1 ? "menu" : undefined}
        aria-expanded={sessions.length > 1 ? menu.open : undefined}
        onClick={() => (sessions.length > 1 ? menu.setOpen(!menu.open) : openSession(first.sessionId))}
      >
        <Face item={first} bot={bot} />
        {sessions.length > 1 && <span>{sessions.length}</span>}
      </button>
      {menu.open && (
        <span ref={menu.menu} className="lst-menu" role="menu" aria-label={name}>
          {sessions.map((s) => {
            const b = botOfSession(bots, items, s.sessionId);
            return (
              <button
                key={s.sessionId}
                type="button"
                role="menuitem"
                onClick={() => {
                  menu.close();
                  openSession(s.sessionId);
                }}
              >
                <Face item={s} bot={b} />
                {b ? `${b.name} · ${s.title}` : s.title}
                {s.archived && <span className="lst-muted">Settled</span>}
              </button>
            );
          })}
        </span>
      )}
    </span>
  );
}

export function TaskChips({ row }: { row: PrRow }) {
  const { visible, projects } = useSessions((s) => ({ visible: s.visibleItems(), projects: s.allProjects() }), sameFields);
  const sessions = workingSessions(visible, subjectOf(row), projects);
  return <SessionChips sessions={sessions} />;
}

function TaskLine({ sessions }: { sessions: SessionIndexItem[] }) {
  const items = useSessions((s) => s.visibleItems());
  const bots = useBots();
  const menu = useMenuButton<HTMLSpanElement, HTMLSpanElement>();
  if (!sessions.length) return null;
  const [newest, ...earlier] = sessions;
  // In the menu of earlier ones a link is one of its items.
  const link = (s: SessionIndexItem, inMenu = false) => {
    const b = botOfSession(bots, items, s.sessionId);
    return (
      <button
        key={s.sessionId}
        type="button"
        className="lst-link"
        role={inMenu ? "menuitem" : undefined}
        title={b ? `Open ${b.name}'s task` : "Open task"}
        onClick={() => {
          if (inMenu) menu.close();
          openSession(s.sessionId);
        }}
      >
        <Face item={s} bot={b} />
        {sessionLabel(s, b)}
      </button>
    );
  };
  return (
    <div className="lst-task-line">
      <span className="lst-muted">Task</span>
      {link(newest)}
      {earlier.length > 0 && (
        <span ref={menu.box} className="lst-pick">
          <button {...menu.toggle} type="button" className="lst-button">
            {earlier.length} earlier
          </button>
          {menu.open && (
            <span ref={menu.menu} className="lst-menu" role="menu">
              {earlier.map((s) => link(s, true))}
            </span>
          )}
        </span>
      )}
    </div>
  );
}

export function PullDetails({ row }: { row: PrRow }) {
  const { visible, projects } = useSessions((s) => ({ visible: s.visibleItems(), projects: s.allProjects() }), sameFields);
  const sessions = workingSessions(visible, subjectOf(row), projects);
  const local = !row.key.startsWith("github:");
  const pulls = usePullRequests(local ? pathOf(row.key) : "", row.key, local ? row.mark.headRefName : null, true);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const pr = pulls.prs?.find((p) => p.number === row.mark.number) ?? null;
  const comments: PrComment[] = pr?.comments ?? [];
  const unresolved = unresolvedSet(comments);
  const picking: CommentPicking = {
    picked,
    toggle: (c, parent) => setPicked((p) => togglePick(p, c, parent)),
    clear: () => setPicked(new Set()),
    selectUnresolved: () => setPicked(new Set(unresolved)),
    unresolved: unresolved.size,
  };
  const fork = row.listing.isCrossRepository;
  return (
    <div className="pr-details" data-number={row.mark.number}>
      <TaskLine sessions={sessions} />
      {local ? (
        <PullRequestPanel branch={row.mark.headRefName} folder={pathOf(row.key)} pulls={pulls} only={row.mark.number} picking={picking} />
      ) : (
        <section className="pr-card">
          <div className="pr-card-head">
            <span className="pr-number">#{row.mark.number}</span>
            <span className="pr-title">{row.listing.title}</span>
            <button type="button" className="panel-link" onClick={() => openLink(row.mark.url, { external: true })}>
              Open on GitHub
            </button>
          </div>
        </section>
      )}
      {fork ? (
        <p className="lst-muted">Read only. This branch lives in a fork, so an agent here can&apos;t push to it.</p>
      ) : (
        <>
          <p className="lst-muted">
            New worktree on <code>{row.mark.headRefName}</code>, the PR&apos;s own branch
          </p>
          <PrStart row={row} pr={pr} picked={picked} newest={sessions[0] ?? null} onStarted={() => setPicked(new Set())} />
        </>
      )}
    </div>
  );
}

export function useCheckoutChoice(slug: string, key: string | null) {
  const projects = useSessions((s) => s.allProjects());
  const servers = useStore(serverList);
  const machines = servers.filter((s) => s.status === "connected").map((s) => s.id);
  const { choices, initial } = checkoutChoices(slug, projects, machines, key);
  const [chosenKey, setChosen] = useState<string | null>(null);
  const chosen = choices.find((c) => choiceKey(c) === chosenKey) ?? initial;
  const machineName = (id: string) => servers.find((s) => s.id === id)?.name ?? id;
  const picker: ReactNode = choices.length > 0 && (
    <PickMenu
      heading="Checkout"
      none={null}
      choices={choices.map((c) => ({ key: choiceKey(c), label: choiceLabel(c, machineName) }))}
      value={chosen ? choiceKey(chosen) : null}
      onPick={(p) => setChosen(p)}
    />
  );
  return { chosen, picker };
}

function ProgressLine({ slug, line }: { slug: string; line: string | null }) {
  return (
    <p className="lst-muted" role="status">
      Cloning {slug}
      {line ? ` · ${line}` : "…"}
    </p>
  );
}

function PrStart({
  row,
  pr,
  picked,
  newest,
  onStarted,
}: {
  row: PrRow;
  pr: PullRequest | null;
  picked: Set<string>;
  newest: SessionIndexItem | null;
  onStarted: () => void;
}) {
  const { chosen, picker } = useCheckoutChoice(row.repo, row.key);
  const [cloning, setCloning] = useState<{ line: string | null } | null>(null);
  const run = async (req: StartRequest): Promise<string | null> => {
    const c: CheckoutChoice | null = chosen;
    if (!c) throw new Error("Pick a checkout for this pull request first.");
    const prompt = prPrompt({
      number: row.mark.number,
      title: row.listing.title,
      url: row.mark.url,
      head: row.mark.headRefName,
      base: pr?.baseRefName ?? "",
      comments: pr?.comments ?? [],
      picked,
      text: req.text,
    });
    if (c.kind === "clone") setCloning({ line: null });
    let cwd: string;
    try {
      cwd = await readyCheckout(c, {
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
    const sent = req.settings.sent(true);
    const machine = serverOf(cwd) || LOCAL;
    let item: SessionIndexItem;
    try {
      item = await call<SessionIndexItem>(
        "start_pr_session",
        {
          sessionId: crypto.randomUUID(),
          prompt,
          harness: sent.harness,
          model: sent.model,
          effort: sent.effort,
          permissionMode: "auto",
          fast: sent.fast,
          cwd: pathOf(cwd),
          prHead: { branch: row.mark.headRefName, repo: row.repo },
          prNumber: row.mark.number,
          bot: req.mode === "bot" && req.bot ? req.bot.id : null,
        },
        machine,
      );
    } catch (e) {
      throw new Error(startErrorText(errorText(e)));
    }
    if (item && typeof item === "object" && item.sessionId) sessionStore.addItem(machine, item);
    onStarted();
    return null;
  };
  const attaching = chosen?.kind === "attach";
  return (
    <StartBox
      textKey={`pr:${row.mark.url}`}
      machine={chosen?.machine}
      seed={newest ? { harness: newest.harness, model: newest.model ?? null, effort: newest.effort ?? null, fast: newest.fast } : null}
      placeholder="What should the agent do with this pull request?"
      botVerb="start"
      run={run}
      startTitle={({ mode, bot, busy }) => (cloning ? "Cloning…" : busy ? "Starting…" : mode === "bot" && bot ? `Start task in ${bot.name}` : "Start task")}
      taskControls={<div className="lst-start-line">{picker}</div>}
      status={
        <>
          {cloning && <ProgressLine slug={row.repo} line={cloning.line} />}
          {attaching && chosen && <p className="lst-muted">Attaches {pathOf(chosen.path)} first, the checkout a task of this repo already uses.</p>}
        </>
      }
    />
  );
}

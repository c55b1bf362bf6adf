// The side panel's PR view: a card per pull request of the session's branch
// with its description, merge controls, checks and review comments.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { call, errorText } from "../bridge";
import { relativeAge } from "../frame/format";
import { openLink } from "../frame/links";
import { useMenuButton } from "../frame/menuKeys";
import { Markdown } from "../markdown/Markdown";
import { Counts } from "../changes/Counts";
import {
  checksSummary,
  cleanBody,
  firstProseLine,
  ghErrorText,
  mergeClass,
  mergeLine,
  stateIcon,
  type PrCheck,
  type PrComment,
  type PullRequest,
} from "./state";
import { type BranchPulls, type MergeMethod, type PrActionKind } from "./usePullRequests";
import { commentKey } from "./view";
import { MissingTool } from "./MissingTool";
import "./pulls.css";

export interface PrDetail {
  body: string;
  createdAt: string;
  authorAvatar?: string | null;
  labels: { name: string; color: string }[];
  reviewers: { name: string; avatar?: string | null; state: "requested" | "approved" | "changes_requested" | "commented" }[];
}

// Read once per update time of a pull request's address.
const details = new Map<string, { updatedAt: string; detail: Promise<PrDetail> }>();
export function readDetail(folder: string, pr: Pick<PullRequest, "number" | "url" | "updatedAt">, force = false): Promise<PrDetail> {
  const hit = details.get(pr.url);
  if (hit && hit.updatedAt === pr.updatedAt && !force) return hit.detail;
  const detail = call<PrDetail>("pr_detail", { cwd: folder, number: pr.number });
  details.set(pr.url, { updatedAt: pr.updatedAt, detail });
  detail.catch(() => details.delete(pr.url));
  return detail;
}

// GitHub gives a label's colour as bare hex; pr_detail hands it on with a "#".
export function labelBorder(color: string): { borderColor: string } | undefined {
  const m = /^#?([0-9a-f]{6})$/i.exec(color);
  return m ? { borderColor: `#${m[1]}` } : undefined;
}

// The description read of a card: a refresh of the panel since the card's
// last read (`seen`) reads it again, whatever the update time says.
export function readDescription(folder: string, pr: Pick<PullRequest, "number" | "url" | "updatedAt">, refreshes: number, seen: { current: number }) {
  const force = refreshes !== seen.current;
  seen.current = refreshes;
  return readDetail(folder, pr, force);
}

const METHODS: { key: MergeMethod; label: string; description: string }[] = [
  { key: "squash", label: "Squash and merge", description: "All commits become one new commit on the base." },
  { key: "merge", label: "Create a merge commit", description: "Every commit is kept, plus a merge commit joining the two histories." },
  { key: "rebase", label: "Rebase and merge", description: "Each commit is replayed onto the base. Linear history, new SHAs." },
];
const RUNNING_WORDS: Record<PrActionKind, string> = { merge: "Merging…", reopen: "Reopening…", ready: "Marking ready…", delete: "Deleting…" };
const REVIEW_WORDS = { requested: "awaiting review", approved: "approved", changes_requested: "requested changes", commented: "commented" } as const;
const KIND_WORDS: Record<PrComment["kind"], string | null> = {
  comment: null,
  approved: "approved",
  changes_requested: "requested changes",
  reviewed: "reviewed",
};
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function Picture({ src, name }: { src?: string | null; name: string }) {
  const [failed, setFailed] = useState(false);
  return (
    <span className="pr-picture" aria-hidden="true">
      <span>{(name.trim()[0] ?? "?").toUpperCase()}</span>
      {src && !failed && <img src={src} alt="" width={16} height={16} referrerPolicy="no-referrer" onError={() => setFailed(true)} />}
    </span>
  );
}

// Opens the folder in the terminal chosen under `ulo.runInTerminal`; not
// shown where the machine lists no terminal (the browser).
function Description({ folder, pr, refreshes }: { folder: string; pr: PullRequest; refreshes: number }) {
  const seen = useRef(refreshes);
  const [state, setState] = useState<{ detail: PrDetail | null; error: string | null }>({ detail: null, error: null });
  useEffect(() => {
    let live = true;
    setState({ detail: null, error: null });
    readDescription(folder, pr, refreshes, seen).then(
      (detail) => live && setState({ detail, error: null }),
      (e: unknown) => live && setState({ detail: null, error: errorText(e) || "Could not read the description." }),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the pull request's address, number and last update and by the panel's refreshes, not by each new copy of it
  }, [folder, pr.url, pr.updatedAt, pr.number, refreshes]);
  const line = mergeLine(pr, pr.baseRefName);
  const { detail, error } = state;
  return (
    <div className="pr-description">
      <div className="pr-opened">
        <span className="pr-chip" data-tone={line.tone}>
          {stateIcon(pr).name}
        </span>
        <Picture src={detail?.authorAvatar} name={pr.author || "Someone"} />
        <span className="pr-author">{pr.author || "Someone"}</span>
        <span> opened this</span>
        {detail && <span className="pr-age"> {relativeAge(detail.createdAt)}</span>}
      </div>
      <div className="pr-facts">
        <span>{plural(pr.changedFiles, "file", "files")}</span>
        <span>Updated {relativeAge(pr.updatedAt)}</span>
        <span className="pr-branches">
          <code>{pr.baseRefName}</code> ← <code>{pr.headRefName}</code>
        </span>
      </div>
      {detail && detail.labels.length > 0 && (
        <div className="pr-labels">
          {detail.labels.map((l) => (
            <span key={l.name} className="pr-label" style={labelBorder(l.color)}>
              {l.name}
            </span>
          ))}
        </div>
      )}
      {detail && detail.reviewers.length > 0 && (
        <ul className="pr-reviewers">
          {detail.reviewers.map((r) => (
            <li key={r.name}>
              <Picture src={r.avatar} name={r.name} />
              <span>{r.name}</span> <span className="pr-muted">{REVIEW_WORDS[r.state] ?? r.state}</span>
            </li>
          ))}
        </ul>
      )}
      {error ? (
        <p className="changes-error">{error}</p>
      ) : !detail ? (
        <p className="pr-muted">Reading the description…</p>
      ) : cleanBody(detail.body).trim() ? (
        <Markdown text={cleanBody(detail.body)} allowHtml className="pr-body" />
      ) : (
        <p className="pr-muted">No description.</p>
      )}
    </div>
  );
}

function MergeSection({ pr, pulls, withDescription }: { pr: PullRequest; pulls: BranchPulls; withDescription: boolean }) {
  const [method, setMethod] = useState<MergeMethod>("squash");
  const menu = useMenuButton<HTMLSpanElement, HTMLSpanElement>();
  const [confirming, setConfirming] = useState(false);
  const line = mergeLine(pr, pr.baseRefName);
  const busy = !!pulls.running;
  const mine = pulls.running?.number === pr.number ? pulls.running.kind : null;
  const chosen = METHODS.find((m) => m.key === method)!;
  const button = (kind: PrActionKind, label: string, run: () => void, extra?: string) => (
    <button type="button" className={`pr-button${extra ? ` ${extra}` : ""}`} disabled={busy} onClick={run}>
      {mine === kind ? (
        <>
          <span className="pr-spinner" aria-hidden="true" /> {RUNNING_WORDS[kind]}
        </>
      ) : (
        label
      )}
    </button>
  );
  let controls: ReactNode = null;
  if (pr.state === "CLOSED") controls = button("reopen", "Reopen", () => void pulls.act("reopen", pr.number));
  else if (pr.isDraft) controls = button("ready", "Ready for review", () => void pulls.act("ready", pr.number));
  else if (confirming)
    controls = (
      <span className="pr-confirm">
        <button type="button" className="pr-button" disabled={busy} onClick={() => setConfirming(false)}>
          Cancel
        </button>
        {button(
          "merge",
          `Confirm ${chosen.label.toLowerCase()}`,
          () => {
            setConfirming(false);
            void pulls.act("merge", pr.number, method);
          },
          "pr-primary",
        )}
      </span>
    );
  else
    controls = (
      <span ref={menu.box} className="pr-split">
        <button
          type="button"
          className="pr-button pr-primary"
          disabled={busy}
          title={mergeClass(pr) === "ready" ? undefined : "This pull request is not ready to merge"}
          onClick={() => setConfirming(true)}
        >
          {mine === "merge" ? (
            <>
              <span className="pr-spinner" aria-hidden="true" /> {RUNNING_WORDS.merge}
            </>
          ) : (
            chosen.label
          )}
        </button>
        <button {...menu.toggle} type="button" className="pr-button pr-primary" aria-label="Merge method" disabled={busy}>
          ▾
        </button>
        {menu.open && (
          <span ref={menu.menu} className="pr-menu" role="menu" aria-label="Merge method">
            {METHODS.map((m) => (
              <button
                key={m.key}
                type="button"
                role="menuitemradio"
                aria-checked={m.key === method}
                onClick={() => {
                  setMethod(m.key);
                  menu.close();
                }}
              >
                <strong>{m.label}</strong>
                <span>{m.description}</span>
              </button>
            ))}
          </span>
        )}
      </span>
    );
  return (
    <div className="pr-merge" data-tone={line.tone}>
      <div className="pr-merge-line">
        <span className="pr-merge-label">{line.label}</span>
        {pr.state === "OPEN" && !withDescription && <span className="pr-muted"> into {pr.baseRefName}</span>}
      </div>
      {line.detail && <p className="pr-muted">{line.detail}</p>}
      {controls}
    </div>
  );
}

function BranchSection({ pr, pulls }: { pr: PullRequest; pulls: BranchPulls }) {
  const [asking, setAsking] = useState(false);
  const busy = !!pulls.running;
  const deleting = pulls.running?.number === pr.number && pulls.running.kind === "delete";
  return (
    <div className="pr-branch">
      <span>
        branch <code>{pr.headRefName}</code>
      </span>
      {asking ? (
        <span className="pr-confirm">
          <button type="button" className="pr-button" onClick={() => setAsking(false)}>
            Cancel
          </button>
          <button
            type="button"
            className="pr-button pr-danger"
            disabled={busy}
            onClick={() => {
              setAsking(false);
              void pulls.act("delete", pr.number);
            }}
          >
            Delete branch
          </button>
        </span>
      ) : (
        <button type="button" className="pr-button" disabled={busy} onClick={() => setAsking(true)}>
          {deleting ? (
            <>
              <span className="pr-spinner" aria-hidden="true" /> {RUNNING_WORDS.delete}
            </>
          ) : (
            "Delete branch"
          )}
        </button>
      )}
    </div>
  );
}

function CheckRow({ check }: { check: PrCheck }) {
  const body = (
    <>
      <span className="pr-check-state" data-state={check.state} aria-label={check.state} />
      <Picture src={check.avatar} name={check.name} />
      <span className="pr-check-name">{check.name}</span>
      {check.workflow && <span className="pr-muted">{check.workflow}</span>}
    </>
  );
  if (!check.url) return <li className="pr-check">{body}</li>;
  return (
    <li className="pr-check">
      <button type="button" className="pr-check-open" onClick={() => openLink(check.url!, { external: true })}>
        {body}
      </button>
    </li>
  );
}

// Review comments picked for the agent (the pull requests view).
export interface CommentPicking {
  picked: ReadonlySet<string>;
  toggle: (comment: PrComment, parent: PrComment | null) => void;
  clear: () => void;
  selectUnresolved: () => void;
  unresolved: number;
}

function PickBox({ comment, parent, picking }: { comment: PrComment; parent: PrComment | null; picking: CommentPicking }) {
  const on = picking.picked.has(commentKey(comment));
  const some = !on && !parent && (comment.replies ?? []).some((r) => picking.picked.has(commentKey(r)));
  const title = on ? "Picked for the agent" : "Pick for the agent";
  return (
    <input
      type="checkbox"
      className="pr-pick"
      checked={on}
      ref={(el) => {
        if (el) el.indeterminate = some;
      }}
      title={title}
      aria-label={title}
      onClick={(e) => e.stopPropagation()}
      onChange={() => picking.toggle(comment, parent)}
    />
  );
}

function CommentRow({ comment, picking }: { comment: PrComment; picking?: CommentPicking }) {
  const [open, setOpen] = useState(false);
  const replies = comment.replies ?? [];
  const kind = KIND_WORDS[comment.kind];
  return (
    <li className={picking ? "pr-comment pr-pickable" : "pr-comment"} data-comment={commentKey(comment)}>
      {picking && <PickBox comment={comment} parent={null} picking={picking} />}
      <button type="button" className="pr-comment-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span aria-hidden="true">{open ? "▾" : "▸"}</span>
        <Picture src={comment.avatar} name={comment.author} />
        <span className="pr-author">{comment.author}</span>
        {kind && <span className="pr-muted">{kind}</span>}
        {comment.path && <span title={comment.path}>{comment.path.split("/").pop()}</span>}
        {comment.resolved && <span className="pr-muted">resolved</span>}
        {!open && <span className="pr-comment-line">{firstProseLine(comment.body)}</span>}
        {!open && replies.length > 0 && <span className="pr-muted">{plural(replies.length, "reply", "replies")}</span>}
        <span className="pr-age">{relativeAge(comment.createdAt)}</span>
      </button>
      {open && (
        <div className="pr-comment-body">
          <Markdown text={comment.body} allowHtml />
          {replies.length > 0 && (
            <ul className="pr-replies">
              {replies.map((r, i) => (
                <Reply key={r.id || `${r.url}\0${r.createdAt}` || i} reply={r} parent={comment} picking={picking} />
              ))}
            </ul>
          )}
        </div>
      )}
    </li>
  );
}

export function Reply({ reply, parent, picking }: { reply: PrComment; parent?: PrComment; picking?: CommentPicking }) {
  return (
    <li className="pr-reply" data-comment={commentKey(reply)}>
      <div className="pr-reply-head">
        {picking && parent && <PickBox comment={reply} parent={parent} picking={picking} />}
        {reply.path && <span title={reply.path}>{reply.path.split("/").pop()}</span>}
        <Picture src={reply.avatar} name={reply.author} />
        <span className="pr-author">{reply.author}</span>
        {reply.resolved && <span className="pr-muted">resolved</span>}
        <span className="pr-age">{relativeAge(reply.createdAt)}</span>
      </div>
      <Markdown text={reply.body} allowHtml />
      {(reply.replies ?? []).length > 0 && (
        <ul className="pr-replies">
          {reply.replies!.map((r, i) => (
            <Reply key={r.id || `${r.url}\0${r.createdAt}` || i} reply={r} />
          ))}
        </ul>
      )}
    </li>
  );
}

function Card({
  pr,
  folder,
  pulls,
  collapsible,
  initiallyOpen,
  withDescription,
  underMerge,
  picking,
}: {
  pr: PullRequest;
  folder: string;
  pulls: BranchPulls;
  collapsible: boolean;
  initiallyOpen: boolean;
  withDescription: boolean;
  underMerge?: (pr: PullRequest) => ReactNode;
  picking?: CommentPicking;
}) {
  const [open, setOpen] = useState(initiallyOpen);
  const shown = !collapsible || open;
  const icon = stateIcon(pr);
  const toggle = () => collapsible && setOpen(!open);
  const onKey = (e: KeyboardEvent) => {
    if (collapsible && (e.key === "Enter" || e.key === " ")) {
      e.preventDefault();
      toggle();
    }
  };
  const summary = checksSummary(pr.checks);
  return (
    <section className="pr-card" data-number={pr.number} data-state={pr.state}>
      <div
        className="pr-card-head"
        role={collapsible ? "button" : undefined}
        tabIndex={collapsible ? 0 : undefined}
        aria-expanded={collapsible ? open : undefined}
        onClick={toggle}
        onKeyDown={onKey}
      >
        {collapsible && <span aria-hidden="true">{open ? "▾" : "▸"}</span>}
        <span className="pr-state-icon" data-icon={icon.icon} role="img" aria-label={icon.name} />
        <span className="pr-number">#{pr.number}</span>
        <span className="pr-title">{pr.title}</span>
        <Counts added={pr.additions} removed={pr.deletions} />
        <button
          type="button"
          className="panel-link"
          onClick={(e) => {
            e.stopPropagation();
            openLink(pr.url, { external: true });
          }}
        >
          Open on GitHub
        </button>
      </div>
      {shown && (
        <div className="pr-card-body">
          {withDescription && <Description folder={folder} pr={pr} refreshes={pulls.refreshes} />}
          {pr.state !== "MERGED" && <MergeSection pr={pr} pulls={pulls} withDescription={withDescription} />}
          {pr.state === "OPEN" && underMerge?.(pr)}
          {pr.state !== "OPEN" && pr.headRefExists && !pr.isCrossRepository && <BranchSection pr={pr} pulls={pulls} />}
          <h4 className="pr-section">Checks {summary && <span className="pr-count">{summary}</span>}</h4>
          {pr.checks.length ? (
            <ul className="pr-checks">
              {pr.checks.map((c, i) => (
                <CheckRow key={`${c.name}${i}`} check={c} />
              ))}
            </ul>
          ) : (
            <p className="pr-muted">No checks on this branch.</p>
          )}
          <h4 className="pr-section">
            Comments <span className="pr-count">{pr.comments.length}</span>
            {picking && picking.picked.size > 0 && (
              <span className="pr-picked">
                {picking.picked.size} selected{" "}
                <button type="button" className="panel-link" onClick={picking.clear}>
                  Clear
                </button>
              </span>
            )}
            {picking && picking.picked.size === 0 && picking.unresolved > 0 && (
              <button
                type="button"
                className="panel-link"
                title="Tick every unresolved review thread, so the task gets them"
                onClick={picking.selectUnresolved}
              >
                Select unresolved
              </button>
            )}
          </h4>
          {pr.comments.length ? (
            <ul className="pr-comments">
              {pr.comments.map((c, i) => (
                <CommentRow key={c.id || `${c.url}\0${c.createdAt}` || i} comment={c} picking={picking} />
              ))}
            </ul>
          ) : (
            <p className="pr-muted">Nothing left on it yet.</p>
          )}
        </div>
      )}
    </section>
  );
}

export function PullRequestPanel({
  branch,
  folder,
  pulls,
  withDescription = true,
  underMerge,
  only,
  picking,
}: {
  branch: string | null;
  folder: string;
  pulls: BranchPulls;
  withDescription?: boolean;
  // Drawn under the merge card of an open pull request.
  underMerge?: (pr: PullRequest) => ReactNode;
  // Just this pull request of the branch (the pull requests view).
  only?: number;
  picking?: CommentPicking;
}) {
  if (!branch) return <p className="panel-empty">This session is not on a branch, so it has no pull request.</p>;
  const { error, loading } = pulls;
  const prs = only === undefined ? pulls.prs : (pulls.prs?.filter((p) => p.number === only) ?? null);
  if (!prs || !prs.length) {
    if (error && (error.kind === "no_cli" || error.kind === "not_authenticated")) return <MissingTool error={error} folder={folder} onFound={pulls.refresh} />;
    if (error) return <p className="changes-error">{ghErrorText(error)}</p>;
    if (loading || !prs) return <p className="panel-empty">Looking for a pull request…</p>;
    return (
      <p className="panel-empty">
        No pull request for <code>{branch}</code>.
      </p>
    );
  }
  return (
    <div className="pr-panel">
      {error && <p className="changes-error">{ghErrorText(error)}</p>}
      {prs.map((pr, i) => (
        <Card
          key={pr.url || pr.number}
          pr={pr}
          folder={folder}
          pulls={pulls}
          collapsible={prs.length > 1}
          initiallyOpen={i === 0}
          withDescription={withDescription}
          underMerge={underMerge}
          picking={picking}
        />
      ))}
    </div>
  );
}

// The issues linked to a session (the panel's Issue view), or one issue
// picked in the issues view: a card per issue with its detail, comments and
// Linear attachments, read through the native side.
import { useEffect, useState, useSyncExternalStore, type MouseEvent } from "react";
import { call } from "../bridge";
import { addresses } from "../frame/addresses";
import { relativeAge } from "../frame/format";
import { openLink } from "../frame/links";
import { Markdown } from "../markdown/Markdown";
import { sessionStore, useSessions } from "../sessions";
import { openViewer } from "../viewer/viewer";
import { Picture } from "../lists/pieces";
import { issueCaches } from "./cache";
import { LabelChip, PriorityControl, PriorityGlyph, StateGlyph, StatusControl } from "./controls";
import { drawableImage, issueError, panelErrorText, safeFileName, shownIdentifier, sizeText, trackerOfIdentifier, type Issue, type IssueError } from "./logic";
import { linkedIssuesOf, readDetail, reading, uploadLinks, type LinkedIssue } from "./details";
import "./issues.css";

function useDetails(issues: LinkedIssue[], refresh: number): IssueError | null {
  useSyncExternalStore(issueCaches.subscribe, issueCaches.getVersion, issueCaches.getVersion);
  const [error, setError] = useState<IssueError | null>(null);
  const key = issues.map((i) => i.identifier).join("\n");
  useEffect(() => {
    let live = true;
    setError(null);
    let first: IssueError | null = null;
    for (const i of issues)
      readDetail(i, refresh > 0).catch((e: unknown) => {
        if (!live || first) return;
        first = issueError(e);
        setError(first);
      });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the issues' identifiers, not by each new array of them
  }, [key, refresh]);
  return error;
}

function Attachment({ url, name, image }: { url: string; name: string; image: boolean }) {
  useSyncExternalStore(issueCaches.subscribe, issueCaches.getVersion, issueCaches.getVersion);
  const [failed, setFailed] = useState(false);
  const asset = issueCaches.assets.get(url);
  useEffect(() => {
    let live = true;
    if (!issueCaches.assets.get(url))
      issueCaches.assets.read(url).then(
        () => live && issueCaches.changed(),
        () => live && setFailed(true),
      );
    return () => {
      live = false;
    };
  }, [url]);
  if (image && asset && drawableImage(asset.dataUrl))
    return (
      <button
        type="button"
        className="iss-thumb"
        aria-label={`Open ${name}`}
        onClick={() => openViewer({ path: safeFileName(name), url: asset.dataUrl, name })}
      >
        <img src={asset.dataUrl} alt={name} />
      </button>
    );
  const download = () => {
    if (!asset) return;
    const a = document.createElement("a");
    a.href = asset.dataUrl;
    a.download = safeFileName(name);
    a.click();
  };
  return (
    <button type="button" className="iss-file" disabled={!asset} onClick={download}>
      <span>{name}</span>
      <span className="lst-muted">{failed ? "Unavailable" : asset ? sizeText(asset.bytes) : "Loading…"}</span>
    </button>
  );
}

function Description({ text, linear }: { text: string; linear: boolean }) {
  const { rest, files } = linear ? uploadLinks(text, addresses().linearUploadHost) : { rest: text, files: [] };
  return (
    <>
      {rest.trim() ? <Markdown text={rest} allowHtml linkPaths={false} className="iss-body" /> : !files.length && <p className="lst-muted">No description.</p>}
      {files.length > 0 && (
        <div className="iss-files">
          {files.map((f, i) => (
            <Attachment key={`${f.url}${i}`} {...f} />
          ))}
        </div>
      )}
    </>
  );
}

function Card({
  issue,
  open,
  collapsible,
  onToggle,
  sessionId,
}: {
  issue: LinkedIssue;
  open: boolean;
  collapsible: boolean;
  onToggle: () => void;
  sessionId?: string;
}) {
  const detail = issueCaches.details.get(issue.identifier)?.detail ?? null;
  const tracker = (issue.tracker as Issue["tracker"]) ?? trackerOfIdentifier(issue.identifier);
  const linear = tracker === "linear";
  const shown = shownIdentifier(issue.identifier);
  const url = detail?.url || issue.url || "";
  const [unlinking, setUnlinking] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const head = (e: MouseEvent) => {
    if ((e.ctrlKey || e.metaKey) && url) {
      e.preventDefault();
      openLink(url, { external: true });
      return;
    }
    if (collapsible) onToggle();
  };
  const asIssue: Issue | null = detail ? { ...detail, identifier: issue.identifier, tracker } : null;
  return (
    <section className="iss-card" data-identifier={issue.identifier}>
      <div
        className="iss-card-head"
        onClick={head}
        role={collapsible ? "button" : undefined}
        aria-expanded={collapsible ? open : undefined}
        tabIndex={collapsible ? 0 : undefined}
      >
        {collapsible && <span aria-hidden="true">{open ? "▾" : "▸"}</span>}
        {linear && (asIssue ? <PriorityControl issue={asIssue} /> : <PriorityGlyph priority="none" />)}
        <span className="iss-id">{shown}</span>
        {asIssue ? (
          <StatusControl issue={asIssue} states={detail?.states} />
        ) : (
          <StateGlyph state={null} label={reading.has(issue.identifier) ? "Loading" : "Unknown"} />
        )}
        <span className="lst-title">{detail?.title ?? issue.title ?? ""}</span>
        {sessionId && (
          <button
            type="button"
            className="panel-link"
            aria-label={`Remove ${issue.identifier}`}
            title={`Remove ${issue.identifier} from this session`}
            disabled={unlinking}
            onClick={(e) => {
              e.stopPropagation();
              setUnlinking(true);
              setFailed(null);
              call<unknown[]>("unlink_issue", { sessionId, key: issue.id ?? issue.identifier }, sessionStore.serverOf(sessionId))
                .then(
                  (rest) => sessionStore.setIssues(sessionId, Array.isArray(rest) ? rest : []),
                  (err: unknown) => setFailed(panelErrorText(issueError(err))),
                )
                .finally(() => setUnlinking(false));
            }}
          >
            Remove
          </button>
        )}
        {url && (
          <button
            type="button"
            className="panel-link"
            aria-label={`Open ${issue.identifier} in the browser`}
            onClick={(e) => {
              e.stopPropagation();
              openLink(url, { external: true });
            }}
          >
            Open
          </button>
        )}
      </div>
      {failed && <p className="lst-error">{failed}</p>}
      {open && (
        <div className="iss-card-body">
          {!detail ? (
            <p className="lst-muted">{reading.has(issue.identifier) ? "Reading the issue…" : "Could not read this issue."}</p>
          ) : (
            <>
              <div className="iss-facts">
                {detail.author && (
                  <span>
                    <Picture src={detail.author.avatar} name={detail.author.name} /> {detail.author.name} opened this
                  </span>
                )}
                {detail.assignee && (
                  <span>
                    <Picture src={detail.assignee.avatar} name={detail.assignee.name} /> {detail.assignee.name}
                  </span>
                )}
                {detail.issueType && <span>{detail.issueType.name}</span>}
                {detail.project && <span>{detail.project}</span>}
                {detail.updatedAt && <span>Updated {relativeAge(detail.updatedAt)}</span>}
              </div>
              {(detail.labels ?? []).length > 0 && (
                <div className="iss-labels">
                  {detail.labels!.map((l) => (
                    <LabelChip key={l.name} label={l} />
                  ))}
                </div>
              )}
              {detail.description?.trim() ? <Description text={detail.description} linear={linear} /> : <p className="lst-muted">No description.</p>}
              {(detail.comments ?? []).map((c, i) => (
                <div key={i} className="iss-comment">
                  <div className="iss-facts">
                    <Picture src={c.author?.avatar} name={c.author?.name ?? "?"} />
                    <span>{c.author?.name ?? "Someone"}</span>
                    {c.createdAt && <span className="lst-muted">{relativeAge(c.createdAt)}</span>}
                  </div>
                  <Description text={c.body} linear={linear} />
                </div>
              ))}
            </>
          )}
        </div>
      )}
    </section>
  );
}

export function IssuePanel({ issues, sessionId, refresh = 0 }: { issues: LinkedIssue[]; sessionId?: string; refresh?: number }) {
  const error = useDetails(issues, refresh);
  const [openOnes, setOpen] = useState<Set<string>>(() => new Set(issues[0] ? [issues[0].identifier] : []));
  if (!issues.length) return <p className="panel-empty">No issue on this session.</p>;
  const collapsible = issues.length > 1;
  return (
    <div className="iss-panel">
      {error && <p className="lst-error">{panelErrorText(error)}</p>}
      {issues.map((i, n) => (
        <Card
          key={i.identifier}
          issue={i}
          sessionId={sessionId}
          collapsible={collapsible}
          open={!collapsible || openOnes.has(i.identifier) || (openOnes.size === 0 && n === 0)}
          onToggle={() =>
            setOpen((s) => {
              const next = new Set(s);
              if (next.has(i.identifier)) next.delete(i.identifier);
              else next.add(i.identifier);
              return next;
            })
          }
        />
      ))}
    </div>
  );
}

// The panel's Issue view of a session.
export function SessionIssues({ sessionId, refresh }: { sessionId: string; refresh: number }) {
  const item = useSessions((s) => s.find(sessionId));
  return <IssuePanel issues={linkedIssuesOf(item)} sessionId={sessionId} refresh={refresh} />;
}

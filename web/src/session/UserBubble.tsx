// A user message: its relayed sender, images, parsed text and clamp.
import { memo, useMemo, useState, useSyncExternalStore, type MouseEvent } from "react";

import { botStore } from "../bots";
import { BotFace } from "../bots/BotFace";
import { botAvatar } from "../bots/bots";

import { ExternalLink } from "../frame/links";
import { openFile } from "../markdown/Markdown";
import type { AgentEvent } from "../store/types";
import { CLAMP_LINES, isTinted, parseBubble, splitRelayed } from "./bubble";
import { Thumbs, useRowContext } from "./rows";
import { reactionLabel } from "./texts";

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const rec = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

// The issues sent with the message, by key as the text names them: "NOL-53"
// or "53" for "#53", and by the whole identifier ("owner/repo#12").
function attachedIssues(issues: unknown): Map<string, string> {
  const out = new Map<string, string>();
  for (const issue of Array.isArray(issues) ? issues : []) {
    const id = str(rec(issue).identifier);
    const url = str(rec(issue).url);
    if (!id || !url) continue;
    for (const key of [id.toLowerCase(), id.slice(id.lastIndexOf("#") + 1).toLowerCase()]) if (key && !out.has(key)) out.set(key, url);
  }
  return out;
}

// Inline code is taken whole by a double click.
function selectAll(e: MouseEvent<HTMLElement>) {
  const range = document.createRange();
  range.selectNodeContents(e.currentTarget);
  const selection = window.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
}

function BubbleText({ text, issues }: { text: string; issues: Map<string, string> }) {
  useSyncExternalStore(botStore.subscribe, botStore.getVersion, botStore.getVersion);
  const bots = botStore.bots();
  const openTask = useRowContext()?.openTask;
  return (
    <>
      {parseBubble(text, (id) => bots.some((b) => b.id === id)).map((piece, n) => {
        switch (piece.kind) {
          case "text":
            return piece.text;
          case "em":
            return <em key={n}>{piece.text}</em>;
          case "strong":
            return <strong key={n}>{piece.text}</strong>;
          case "struck":
            return <s key={n}>{piece.text}</s>;
          case "code":
            return (
              <code key={n} className="ub-code" onDoubleClick={selectAll}>
                {piece.text}
              </code>
            );
          case "session":
            return (
              <button key={n} type="button" className="ub-ref tl-task-link" onClick={() => openTask?.(piece.sessionId)}>
                <span className="tl-face">
                  <BotFace seed={piece.sessionId} size={14} />
                </span>
                {piece.title}
              </button>
            );
          case "bot": {
            const bot = bots.find((b) => b.id === piece.botId);
            return (
              <span key={n} className="ub-ref ub-bot">
                <span className="tl-face">
                  <BotFace seed={piece.botId} avatar={bot ? botAvatar(bot) : null} size={14} />
                </span>
                {bot?.name ?? piece.name}
              </span>
            );
          }
          case "mention":
            return (
              <a
                key={n}
                href="#"
                className="ub-mention"
                title={piece.line ? `${piece.path}:${piece.line}` : piece.path}
                onClick={(e) => {
                  e.preventDefault();
                  openFile(piece.path, piece.line);
                }}
              >
                @{piece.name}
                {piece.line ? `:${piece.line}` : ""}
              </a>
            );
          case "issue": {
            const url = issues.get(piece.key.toLowerCase());
            return url ? (
              <ExternalLink key={n} href={url} className="ub-issue">
                #{piece.key}
              </ExternalLink>
            ) : (
              <span key={n} className="ub-issue">
                #{piece.key}
              </span>
            );
          }
          case "link":
            return (
              <ExternalLink key={n} href={piece.href} className="ub-link">
                {piece.text ?? piece.href}
              </ExternalLink>
            );
        }
      })}
    </>
  );
}

export const UserBubble = memo(function UserBubble({ e, queued, dim }: { e: AgentEvent; queued?: boolean; dim?: boolean }) {
  const p = e.payload;
  const raw = typeof p.text === "string" ? p.text : "";
  const { header, body } = splitRelayed(raw);
  const from = rec(p.from);
  const senderTitle = str(from.title) ?? header?.title;
  const senderMachine = str(from.machine) ?? header?.machine;
  const relayed = header !== null || str(from.sessionId) !== undefined || str(from.botId) !== undefined;
  const [expanded, setExpanded] = useState(false);
  const lines = body.split("\n").length;
  const clamped = lines > CLAMP_LINES && !expanded;
  const shown = clamped ? body.split("\n").slice(0, CLAMP_LINES).join("\n") : body;
  const images = Array.isArray(p.images) ? p.images : [];
  const issues = useMemo(() => attachedIssues(p.issues), [p.issues]);
  const upload = typeof p.uploadProgress === "number" ? p.uploadProgress : null;
  const reaction = useRowContext()?.model.reactions.get(e.id);
  const botReaction = reaction && !reaction.byUser ? reaction : undefined;
  return (
    <div
      className="ub"
      data-event={e.id}
      data-queued={queued ? "" : undefined}
      data-dim={dim || upload !== null ? "" : undefined}
      data-tinted={isTinted(body) ? "" : undefined}
    >
      {images.length > 0 && <Thumbs images={images} tile />}
      {relayed && senderTitle && (
        <div className="ub-from">
          <span className="tl-face" aria-hidden="true">
            {senderTitle.trim()[0]?.toUpperCase() ?? "?"}
          </span>
          <span className="ub-from-title">{senderTitle}</span>
          {senderMachine && <span className="ub-from-machine"> on {senderMachine}</span>}
        </div>
      )}
      <div className="ub-bubble">
        <div className="ub-text">
          <BubbleText text={shown} issues={issues} />
        </div>
        {lines > CLAMP_LINES && (
          <button type="button" className="ub-clamp" onClick={() => setExpanded((x) => !x)}>
            {expanded ? "Show less" : "Show more"}
          </button>
        )}
        {upload !== null && <div className="ub-upload">Uploading {Math.round(upload)}%</div>}
        {botReaction && (
          <span className="ub-reaction" title={reactionLabel(botReaction.emoji, false)} aria-label={reactionLabel(botReaction.emoji, false)}>
            {botReaction.emoji}
          </span>
        )}
      </div>
    </div>
  );
});

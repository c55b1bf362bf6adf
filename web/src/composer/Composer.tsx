// The composer: the field with its completions, attachments and toolbar, the
// line above it, and the send/stop button. A new task (no session) sends
// with the project, branch and worktree choice; a follow-up goes to its
// session. Sending goes through the session store.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { call, linkState, LOCAL, serverOf } from "../bridge";
import { useStore } from "../prefs";
import { noticeStore, sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { Project } from "../store/types";
import { sendBlocked } from "./attach";
import { causeGone } from "./errorCause";
import { layerOpen } from "../frame/modal";
import { AttachmentChips, chooseAttachments, pasteIntoField, useFileDrop } from "./Attachments";
import { CompletionMenu, useCompletion } from "./Completion";
import { ContextMeter } from "./meter";
import { draftEdited, flashing, leaveDraft, saveDraft } from "./drafts";
import { playSound } from "../frame/sounds";
import { chordLabel, keyedTitle, useShortcut } from "./keys";
import { PickerBar, usePickerShortcuts } from "./PickerBar";
import { ShortlistDialog, useBranches } from "./Pickers";
import { useSend } from "./send";
import { useSettings } from "./settings";
import { useAgentNotices } from "../agents/AgentNotices";
import { useMachineNotices } from "../machines/MachineNotices";
import { reachable, reachableSessions } from "../machines/window";
import { otherTasks as repositoryTasks, repositories, repositoryOf } from "./checkouts";
import { sendFailure } from "../machines/cloud";
import { DictationButton } from "../dictation/DictationButton";
import { dictation, setCurrentComposer } from "../dictation/window";
import { platform } from "../frame/platform";
import { composerState, targetKey, useComposerState } from "./state";
import { currentBots, useBots } from "../bots";
import { botAt } from "../bots/bots";
import { harnessLabel } from "./tables";
import { aboveField, continueList, hashToken, placeholder, sendButton, TEXT_ONLY } from "./text";
import { fieldPieces, hasChips } from "../references/chips";
import { referenceTitles } from "../references/HashMenu";
import { useIntegrations } from "../issues/integrations";
import { viewerStore } from "../viewer/viewer";
import { useDocsInFront } from "../docs/front";
import "./composer.css";

function isEditable(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  if (["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName) || el.isContentEditable) return true;
  return el.closest('[role="dialog"], [role="menu"], [role="listbox"], dialog') !== null;
}

const PRESSED_BY_SPACE =
  'button, summary, [role="button"], [role^="menuitem"], [role="tab"], [role="switch"], [role="checkbox"], [role="radio"], [role="option"]';

// The new task's project: the chosen one (a bot's folder too), else the one
// selected last.
export function currentProject(projects: Project[]): Project | null {
  const chosen = composerState.project;
  const found = chosen ? projects.find((p) => p.path === chosen) : undefined;
  if (found) return found;
  const bot = chosen ? botAt(currentBots(), chosen) : undefined;
  if (bot) return { path: bot.path, name: bot.name };
  const sorted = [...projects].sort((a, b) => (b.lastSelected ?? "").localeCompare(a.lastSelected ?? ""));
  return sorted[0] ?? null;
}

export function Composer({ sessionId }: { sessionId: string | null }) {
  const store = sessionStore;
  const { item, projects, items, queuedNow, selected, error, events } = useSessions(
    (st) => ({
      item: sessionId ? st.find(sessionId) : undefined,
      projects: st.allProjects(),
      items: st.visibleItems(),
      queuedNow: sessionId ? st.liveStore.queued.get(sessionId) : undefined,
      selected: st.selectionStore.selected,
      error: st.selectionStore.error,
      events: sessionId ? st.transcriptStore.transcripts.get(sessionId)?.events : undefined,
    }),
    sameFields,
  );
  const state = useComposerState();
  const bots = useBots();
  const trackers = useIntegrations();
  const s = useSettings(sessionId);
  // With the Docs view in front the save keys save its document instead.
  const docsInFront = useDocsInFront(sessionId);
  const [shortlist, setShortlist] = useState(false);
  const [caret, setCaret] = useState(0);
  const [active, setActive] = useState(0);
  const [dismissed, setDismissed] = useState<number | null>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const mirror = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const isNew = sessionId === null;
  const project = isNew ? currentProject(projects) : null;
  // A new chat with a bot runs in its folder: no project, branch or worktree.
  const botHome = isNew && !!project && !projects.some((p) => p.path === project.path);
  const draft = isNew ? state.draft : null;
  const key = targetKey(sessionId, project?.path ?? null, draft?.id ?? null);
  const text = state.text(key);
  const files = state.files(key);
  const cwd = isNew ? (project?.path ?? null) : (item?.cwd ?? null);
  const branches = useBranches(isNew ? cwd : null);
  const running = s.running;
  const button = sendButton(text, running);
  const reached = useStore(reachable);
  const repos = repositories(projects);
  const repo = repositoryOf(isNew ? project?.path : item?.projectPath, repos);
  // The machine the message goes to.
  const target = isNew ? serverOf(project?.path ?? "") || LOCAL : s.machine;
  const tasks = repositoryTasks(items, {
    sessionId,
    paths: repo ? repo.checkouts.map((c) => c.path) : [],
    target,
    serverOf: (id) => store.serverOf(id),
    reaches: (id) => reached[target]?.has(id) ?? false,
  });
  // A chat with a bot runs in the bot's folder, a new one too.
  const botChat = botHome || (!isNew && !!item && botAt(bots, item.cwd) !== undefined);
  const completion = useCompletion({
    text,
    caret,
    cwd,
    harness: s.harness,
    tasks,
    dismissed,
    botChat,
    bots,
  });
  const menuOpen = completion.kind !== null && (completion.rows.length > 0 || completion.empty !== null || completion.loading);
  const queued = queuedNow ?? [];
  // The composer in view: dictation starts into it and its keys are live.
  const current = isNew ? selected === null : selected === sessionId;
  useEffect(() => {
    if (current) setCurrentComposer(key);
  }, [current, key]);
  const notices = useAgentNotices({ harness: s.harness, sessionId, item, project: project?.path ?? null });
  const retry = useRef<() => void>(() => {});
  const machineNotes = useMachineNotices({ sessionId, machine: target, onRetry: () => retry.current() });
  // A machine's notice takes its slot before an agent's.
  const generalNotice = machineNotes.general ?? notices.general;
  const pendingNotice = machineNotes.pending ?? notices.pending;

  useEffect(() => setActive(0), [completion.kind, completion.rows.length]);
  // The session picker asks its machine which sessions it reaches.
  const tasksOpen = completion.kind === "&";
  useEffect(() => {
    if (tasksOpen && target !== LOCAL) void reachableSessions(target).refresh();
  }, [tasksOpen, target]);
  // The field grows with its text, up to its row limit.
  useLayoutEffect(() => {
    const f = field.current;
    if (!f) return;
    f.style.height = "auto";
    f.style.height = `${f.scrollHeight}px`;
  }, [text]);
  // The chips' layer keeps the field's inner size (a scroll bar narrows it)
  // and scroll position.
  const pieces = fieldPieces(text, referenceTitles, hashToken(text, caret)?.start ?? null);
  const chips = hasChips(pieces);
  const syncMirror = () => {
    const f = field.current;
    const m = mirror.current;
    if (!f || !m) return;
    m.style.width = `${f.clientWidth}px`;
    m.style.height = `${f.clientHeight}px`;
    m.scrollTop = f.scrollTop;
  };
  useLayoutEffect(syncMirror);
  useEffect(() => draftEdited(key), [key, text]);
  useEffect(() => (isNew ? () => leaveDraft() : undefined), [isNew]);

  const setText = (t: string, c?: number) => {
    state.setText(key, t);
    if (dismissed !== null) setDismissed(null);
    if (c !== undefined) {
      setCaret(c);
      requestAnimationFrame(() => {
        const f = field.current;
        if (f) {
          f.focus();
          f.setSelectionRange(c, c);
        }
      });
    }
  };

  const pick = (i: number) => {
    const row = completion.rows[i];
    if (!row) return;
    const edit = row.apply();
    setText(edit.text, edit.caret);
  };

  const { send, takeBack } = useSend({
    sessionId,
    key,
    text,
    files,
    button,
    holdSend: notices.holdSend,
    machine: target,
    settings: s,
    project,
    cwd,
    botHome,
    branches,
    draft,
  });

  // An error whose cause went away goes with it.
  const link = useStore(linkState).kind;
  useEffect(() => {
    if (current && error && causeGone(error, { linkReopened: false, folder: cwd !== null })) store.clearError();
  }, [current, error, cwd, store]);
  useEffect(() => {
    const shown = store.selectionStore.error;
    if (link === "open" && shown && causeGone(shown, { linkReopened: true, folder: false })) store.clearError();
  }, [link, store]);

  retry.current = () => {
    sendFailure.set(null);
    void send();
  };

  // Escape when nothing else takes it: a completion closes, else a queued
  // message comes back into the field.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.shiftKey || e.altKey || e.ctrlKey || e.metaKey) return;
      // A dialog over the page takes Escape for itself.
      if (layerOpen()) return;
      // An open viewer takes Escape for itself.
      if (viewerStore.get() !== null) return;
      if (current && dictation.get().state === "recording") {
        e.preventDefault();
        void dictation.cancel();
        return;
      }
      if (menuOpen) {
        e.preventDefault();
        setDismissed(completion.kind === "/" ? 0 : (caretToken() ?? null));
        return;
      }
      if (queued.length > 0) {
        e.preventDefault();
        void takeBack();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  // A printable key or a paste outside every field goes into the composer,
  // never while a dialog or layer lies over it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (layerOpen() || e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || e.key.length !== 1) return;
      if (isEditable(e.target) || isEditable(document.activeElement)) return;
      // Space presses the focused control.
      if (e.key === " " && e.target instanceof Element && e.target.closest(PRESSED_BY_SPACE)) return;
      field.current?.focus();
    };
    const onPaste = (e: ClipboardEvent) => {
      const f = field.current;
      if (!f || layerOpen() || e.defaultPrevented || isEditable(e.target) || isEditable(document.activeElement)) return;
      const pasted = e.clipboardData?.getData("text") ?? "";
      if (!pasted) return;
      e.preventDefault();
      f.focus();
      f.setRangeText(pasted, f.selectionStart, f.selectionEnd, "end");
      // Through the field's own input event, so the text reaches its key.
      f.dispatchEvent(new Event("input", { bubbles: true }));
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("paste", onPaste);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("paste", onPaste);
    };
  }, []);

  function caretToken(): number | null {
    const f = field.current;
    const c = f ? f.selectionStart : caret;
    let start = c;
    while (start > 0 && !/\s/.test(text[start - 1])) start--;
    while (start < c && `([\"'`.includes(text[start])) start++;
    return start;
  }

  const attach = () => chooseAttachments(key);
  const drop = useFileDrop(key);

  // Shortcuts.
  const pickers = { s, sessionId, project, repo, repos, botHome, machine: target };
  useShortcut("attach", () => void attach());
  useShortcut("dictate", () => dictation.toggle(), { enabled: current && platform().desktop, platformOnly: true });
  useShortcut("mention.kind", () => completion.header?.toggleKind(), { enabled: completion.kind === "#" });
  usePickerShortcuts({ ...pickers, mentionOpen: completion.kind === "#" });
  useShortcut("queue.send", () => sessionId && void store.interrupt(sessionId), { enabled: queued.length > 0 });
  useShortcut(
    "composer.draft",
    () => {
      const saved = saveDraft({
        key,
        text,
        project: project?.path ?? item?.projectPath ?? null,
        settings: s,
        isNew,
        worktree: isNew ? s.useWorktree : Boolean(item?.worktreeName),
        base: state.base ?? branches?.defaultBase ?? null,
      });
      if (saved) {
        noticeStore.add({ sessionId: saved, kind: "draft-saved", label: "Saved as draft" });
        playSound("/notification.wav");
      }
    },
    { enabled: !docsInFront },
  );

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (menuOpen && completion.rows.length > 0) {
      if (e.key === "ArrowDown") {
        e.preventDefault();
        return setActive((active + 1) % completion.rows.length);
      }
      if (e.key === "ArrowUp") {
        e.preventDefault();
        return setActive((active - 1 + completion.rows.length) % completion.rows.length);
      }
      if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey && !e.metaKey && !e.ctrlKey && !e.altKey) {
        e.preventDefault();
        return pick(active);
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.metaKey && !e.ctrlKey && !e.altKey) {
      e.preventDefault();
      // With the field empty and a turn running, Enter does nothing.
      if (button.kind === "send") void send();
      return;
    }
    if (e.key === "Enter" && e.shiftKey && !e.metaKey && !e.ctrlKey && !e.altKey) {
      const f = e.currentTarget;
      const edit = continueList(f.value, f.selectionStart);
      if (edit && f.selectionStart === f.selectionEnd) {
        e.preventDefault();
        setText(edit.text, edit.caret);
      }
    }
  };

  const settled = item?.archived === true;
  const images = files.some((f) => f.isImage || f.preview);
  const textOnly = images && s.modelRecord !== undefined && s.modelRecord.acceptsImages === false;
  const otherTasks = tasks.length > 0;

  // The line above the field: at most one.
  let above: React.ReactNode = null;
  const aboveKind = aboveField({
    error: Boolean(error),
    harnessDiffers: Boolean(item && s.harness !== item.harness),
    holdSend: Boolean(notices.holdSend),
    continueAt: Boolean(item?.continueAt),
    continueOff: Boolean(item?.continueOff),
  });
  if (aboveKind === "error") {
    above = (
      <div className="cmp-above cmp-error" role="alert">
        <span className="error-line session-error">{error}</span>
        <button type="button" onClick={() => store.clearError()}>
          Dismiss error
        </button>
      </div>
    );
  } else if (aboveKind === "harness") {
    above = <div className="cmp-above">Your next message goes to {harnessLabel(s.harness)}</div>;
  } else if (aboveKind === "holdSend") {
    above = (
      <div className="cmp-above" role="status">
        {notices.holdSend}
      </div>
    );
  } else if (aboveKind === "continueOn" && item?.continueAt) {
    above = (
      <div className="cmp-above">
        <span>Continues automatically at {new Date(item.continueAt).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })}</span>
        <button
          type="button"
          onClick={() => call("set_auto_continue", { sessionId, on: false }).catch((err) => store.reportError(err, sessionId ?? undefined))}
        >
          Cancel
        </button>
      </div>
    );
  } else if (aboveKind === "continueOff") {
    above = (
      <div className="cmp-above">
        <button type="button" onClick={() => call("set_auto_continue", { sessionId, on: true }).catch((err) => store.reportError(err, sessionId ?? undefined))}>
          Continue when limit resets
        </button>
      </div>
    );
  }

  if (settled && item) {
    const hasWorktree = Boolean(item.worktreeName) && !item.worktreeRemoved;
    return (
      <div className="composer cmp-settled" data-session={sessionId ?? undefined}>
        {above}
        <div className="cmp-settled-bar">
          <span>Unsettle this task to send a follow-up.</span>
          {hasWorktree && (
            <button type="button" onClick={() => void store.cleanup.start(item.sessionId, "dialog", item.worktreeName ?? "")}>
              Delete worktree
            </button>
          )}
          <button type="button" onClick={() => void store.unsettle(item.sessionId)}>
            Unsettle
          </button>
        </div>
      </div>
    );
  }

  return (
    <div ref={drop.root} className="composer" data-new={isNew ? "" : undefined} data-session={sessionId ?? undefined} {...drop.handlers}>
      {generalNotice && (
        <div className="cmp-slot" data-slot="general">
          {generalNotice}
        </div>
      )}
      {pendingNotice && (
        <div className="cmp-slot" data-slot="pending">
          {pendingNotice}
        </div>
      )}
      {above}
      <div ref={boxRef} className="cmp-box" data-dragging={drop.dragging ? "" : undefined}>
        {drop.dragging && <div className="cmp-drop">Drop to attach</div>}
        <AttachmentChips targetKey={key} files={files} />
        {textOnly && <div className="cmp-note">{TEXT_ONLY}</div>}
        {menuOpen && <CompletionMenu state={completion} active={active} onPick={pick} onHover={setActive} anchor={boxRef} />}
        <div className="cmp-field-wrap">
          {chips && (
            <div ref={mirror} className="cmp-field-mirror" aria-hidden="true">
              {pieces.map((p, i) =>
                p.chip !== undefined ? (
                  <span key={i} className="cmp-ref-chip" data-ref={p.chip}>
                    {p.text}
                  </span>
                ) : (
                  <span key={i}>{p.text}</span>
                ),
              )}
              {/* a last line break still takes a line in the field */}
              {text.endsWith("\n") ? " " : null}
            </div>
          )}
          <textarea
            ref={field}
            className="cmp-field"
            aria-label="Message"
            rows={isNew ? 3 : 1}
            style={{ maxHeight: `${(isNew ? 20 : 10) * 1.5}em` }}
            placeholder={placeholder({ newTask: isNew, botChat, otherTasks, github: trackers.github, otherTracker: trackers.linear })}
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setCaret(e.target.selectionStart);
            }}
            onSelect={(e) => setCaret(e.currentTarget.selectionStart)}
            onScroll={syncMirror}
            onKeyDown={onKeyDown}
            onPaste={(e) => pasteIntoField(e, key)}
            autoFocus
          />
        </div>
        <div className="cmp-toolbar">
          <button type="button" className="cmp-tool" aria-label="Attach files" title={keyedTitle("Attach files", "attach")} onClick={() => void attach()}>
            +
          </button>
          <div className="cmp-picks">
            <PickerBar {...pickers} branches={branches} events={events} onShortlist={() => setShortlist(true)} />
            {sessionId && !botChat && s.harness === item?.harness && <ContextMeter events={events ?? []} />}
          </div>
          {platform().desktop && <DictationButton />}
          <button
            type="button"
            className="cmp-send"
            data-kind={button.kind}
            aria-label={button.label}
            title={button.label}
            disabled={button.kind === "send" && ((!text.trim() && files.length === 0) || sendBlocked(files) || notices.holdSend !== null)}
            onClick={() => void send()}
          >
            {button.kind === "stop" ? "■" : "↑"}
          </button>
        </div>
      </div>
      {isNew && (
        <div className="cmp-hint">
          {draft ? (
            <span className="cmp-saved" data-flash={flashing() ? "" : undefined}>
              Changes auto-saved
            </span>
          ) : (
            <span>Press ⏎ to send · {chordLabel("composer.draft")} to save as draft</span>
          )}
        </div>
      )}
      {shortlist && <ShortlistDialog s={s} onClose={() => setShortlist(false)} />}
    </div>
  );
}

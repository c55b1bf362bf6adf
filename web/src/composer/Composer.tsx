// The composer: the field with its completions, attachments and toolbar, the
// line above it, and the send/stop button. A new task (no session) sends
// with the project, branch and worktree choice; a follow-up goes to its
// session. Sending goes through the session store.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { call, errorText, isBrowserMode, LOCAL, serverOf } from "../bridge";
import { PREFS, usePref, useStore } from "../prefs";
import { noticeStore, sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { Project } from "../store/types";
import { attachFiles, chooseFiles, holdForMachine, pastedAttachments, pickAttachments, sendBlocked } from "./attach";
import { CompletionMenu, useCompletion } from "./Completion";
import { ContextMeter } from "./meter";
import { draftEdited, flashing, leaveDraft, saveDraft } from "./drafts";
import { chordLabel, keyedTitle, useShortcut } from "./keys";
import { BasePicker, BranchPicker, ModelPicker, PermissionPicker, ProjectPicker, ServerPicker, ShortlistDialog, useBranches } from "./Pickers";
import { useSettings } from "./settings";
import { availabilityStore } from "../agents/availability";
import { useAgentNotices } from "../agents/AgentNotices";
import { useMachineNotices } from "../machines/MachineNotices";
import { reachable, reachableSessions, sendThroughMachines } from "../machines/window";
import { isReachable, serverList } from "../bridge/servers";
import { checkoutFor, nextCheckout, otherTasks as repositoryTasks, repositories, repositoryOf } from "./checkouts";
import { sendFailure } from "../machines/cloud";
import { DictationButton } from "../dictation/DictationButton";
import { dictation, setCurrentComposer } from "../dictation/window";
import { platform } from "../frame/platform";
import { composerState, targetKey, useComposerState, type Attachment } from "./state";
import { currentBots } from "../bots";
import { botAt } from "../bots/bots";
import { enabledHarnesses, harnessLabel, lockedMidTurn, nextEffort, nextHarness, nextModel, type Harness } from "./tables";
import { continueList, hashToken, leadingCommand, placeholder, putBack, rememberCommand, sendButton, TEXT_ONLY } from "./text";
import { fastModeNotice } from "./notice";
import { fieldPieces, hasChips } from "../references/chips";
import { referenceTitles } from "../references/HashMenu";
import { openViewer, viewerStore } from "../viewer/viewer";
import "./composer.css";

export function device(): "mac" | "windows" | "linux" | null {
  const p = typeof navigator === "undefined" ? "" : navigator.platform;
  if (/Mac/.test(p)) return "mac";
  if (/Win/.test(p)) return "windows";
  if (/Linux/.test(p)) return "linux";
  return null;
}

function isEditable(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  if (["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName) || el.isContentEditable) return true;
  return el.closest('[role="dialog"], [role="menu"], [role="listbox"], dialog') !== null;
}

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

function Chip({ file, onRemove, onView }: { file: Attachment; onRemove: () => void; onView: () => void }) {
  return (
    <span className="cmp-chip-file" data-error={file.error ? "" : undefined} title={file.error ?? file.name}>
      {file.preview ? (
        <button type="button" className="cmp-chip-thumb" aria-label={`View ${file.name}`} onClick={onView}>
          <img src={file.preview} alt="" className="cmp-chip-preview" />
        </button>
      ) : (
        <span className="cmp-chip-icon" aria-hidden="true">
          ▤
        </span>
      )}
      <span className="cmp-chip-name">{file.name}</span>
      {file.uploading !== undefined && <span className="cmp-chip-progress">{file.uploading}%</span>}
      {file.error && <span className="cmp-chip-error">{file.error}</span>}
      <button type="button" className="cmp-chip-remove" aria-label={`Remove ${file.name}`} onClick={onRemove}>
        ×
      </button>
    </span>
  );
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
  const s = useSettings(sessionId);
  const [shortlist, setShortlist] = useState(false);
  const [caret, setCaret] = useState(0);
  const [active, setActive] = useState(0);
  const [dismissed, setDismissed] = useState<number | null>(null);
  const [dragging, setDragging] = useState(false);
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
  const button = sendButton(text, files.length, running);
  const servers = useStore(serverList);
  const reached = useStore(reachable);
  const up = (server: string) => isReachable(server, servers);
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
  const completion = useCompletion({
    text,
    caret,
    cwd,
    harness: s.harness,
    tasks,
    dismissed,
    botChat: false,
  });
  const menuOpen = completion.kind !== null && (completion.rows.length > 0 || completion.empty !== null || completion.loading);
  const queued = queuedNow ?? [];
  const [recent, setRecent] = usePref(PREFS.recentCommands);
  const [disabledAgents] = usePref(PREFS.disabledAgents);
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

  const send = async () => {
    if (button.kind === "stop") {
      if (sessionId) await store.interrupt(sessionId);
      return;
    }
    const prompt = text.trim();
    if (!prompt && files.length === 0) return;
    if (notices.holdSend) return;
    if (sendBlocked(files)) return;
    if (holdForMachine(key, files, target)) return;
    const cmd = leadingCommand(prompt);
    if (cmd) setRecent(rememberCommand(recent, cmd));
    const sentFiles = files;
    const openDraft = draft;
    state.setText(key, "");
    state.setFiles(key, []);
    const out = s.sent(isNew);
    // A sleeping machine wakes first, a cloud task gets its machine first.
    const { id, handled } = await sendThroughMachines({
      sessionId,
      machine: target,
      prompt,
      project,
      send: (over) =>
        store.send({
          sessionId,
          prompt,
          attachmentPaths: sentFiles.map((f) => f.path),
          images: sentFiles.flatMap((f) => (f.preview ? [f.preview] : [])),
          ...out,
          cwd: over.cwd ?? (isNew ? cwd : null),
          server: over.server,
          branch: isNew && !botHome && !s.useWorktree && !over.server ? (state.branch ?? branches?.current ?? null) : null,
          useWorktree: isNew && !botHome && !over.server ? s.useWorktree : false,
          baseRef: isNew && !botHome && s.useWorktree && !over.server ? (state.base ?? branches?.defaultBase ?? branches?.current ?? null) : null,
          device: device(),
        }),
    });
    if (id === null) {
      if (!handled && !state.text(key)) state.setText(key, prompt);
      state.setFiles(key, [...sentFiles, ...state.files(key).filter((f) => !sentFiles.some((g) => g.path === f.path))]);
      return;
    }
    if (openDraft) {
      composerState.draft = null;
      composerState.changed();
      void store.deleteDraft(openDraft.id);
    }
  };

  retry.current = () => {
    sendFailure.set(null);
    void send();
  };

  const takeBack = async () => {
    if (!sessionId) return false;
    const taken = await store.cancelQueued(sessionId);
    if (!taken) return false;
    state.setText(key, putBack(state.text(key), taken.text));
    if (taken.attachmentPaths.length) {
      const infos = await call<Attachment[]>("read_attachments", { paths: taken.attachmentPaths }).catch(() => []);
      state.addFiles(
        key,
        (infos ?? []).map((f) => ({ path: f.path, name: f.name, size: f.size, preview: f.preview ?? null })),
      );
    }
    return true;
  };

  // Escape when nothing else takes it: a completion closes, else a queued
  // message comes back into the field.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.shiftKey || e.altKey || e.ctrlKey || e.metaKey) return;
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

  // A printable key or a paste outside every field goes into the composer.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || e.key.length !== 1) return;
      if (isEditable(e.target) || isEditable(document.activeElement)) return;
      field.current?.focus();
    };
    const onPaste = (e: ClipboardEvent) => {
      const f = field.current;
      if (!f || e.defaultPrevented || isEditable(e.target) || isEditable(document.activeElement)) return;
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

  const attach = async () => {
    if (!isBrowserMode()) {
      try {
        state.addFiles(key, await pickAttachments());
      } catch (err) {
        console.warn(`[attach] ${errorText(err)}`);
      }
      return;
    }
    const chosen = await chooseFiles();
    if (chosen.length) await attachFiles(key, chosen);
  };

  // Shortcuts.
  const modelLocked = lockedMidTurn(s.harness, "model", running) !== null;
  useShortcut("attach", () => void attach());
  useShortcut("dictate", () => dictation.toggle(), { enabled: current && platform().desktop });
  useShortcut("model.next", () => s.setModel(nextModel(s.shown, s.model)), { enabled: completion.kind !== "#" && !modelLocked && s.shown.length > 1 });
  useShortcut("mention.kind", () => completion.header?.toggleKind(), { enabled: completion.kind === "#" });
  useShortcut(
    "effort.next",
    () => {
      const e = nextEffort(s.modelRecord, s.effort);
      if (e) s.setEffort(e);
    },
    { enabled: (s.modelRecord?.efforts ?? []).length > 0 },
  );
  useShortcut("composer.fast", () => s.setFast(!s.fast), { enabled: s.fastOffered });
  useShortcut(
    "harness.next",
    () => {
      const enabled = enabledHarnesses(disabledAgents);
      const installed = (availabilityStore.availability(s.machine) ?? [])
        .filter((a) => a.available && enabled.includes(a.harness as Harness))
        .map((a) => a.harness);
      s.setHarness(nextHarness(installed.length ? installed : enabled.slice(0, 1), s.harness));
    },
    { enabled: !running },
  );
  useShortcut("worktree.toggle", () => s.setWorktree(!s.useWorktree), { enabled: isNew && project !== null });
  useShortcut(
    "project.next",
    () => {
      if (repos.length < 2 || !project) return;
      const at = repos.findIndex((r) => r === repo);
      for (let step = 1; step < repos.length; step++) {
        const next = repos[(at + step) % repos.length];
        if (next.checkouts.some((c) => up(serverOf(c.path)))) return pickProject(checkoutFor(next, target, up));
      }
    },
    { enabled: isNew && repos.length > 1 },
  );
  useShortcut(
    "server.next",
    () => {
      const next = repo && project ? nextCheckout(repo, project.path, up) : null;
      if (next) pickProject(next);
    },
    { enabled: isNew && !botHome && (repo?.checkouts.length ?? 0) > 1 },
  );
  useShortcut("queue.send", () => sessionId && void store.interrupt(sessionId), { enabled: queued.length > 0 });
  useShortcut("composer.draft", () => {
    const saved = saveDraft({
      key,
      text,
      project: project?.path ?? item?.projectPath ?? null,
      settings: s,
      isNew,
      worktree: isNew ? s.useWorktree : Boolean(item?.worktreeName),
      base: state.base ?? branches?.defaultBase ?? null,
    });
    if (saved) noticeStore.add({ sessionId: saved, kind: "draft-saved", label: "Saved as draft" });
  });

  function pickProject(p: Project) {
    composerState.project = p.path;
    composerState.branch = null;
    composerState.base = null;
    composerState.changed();
    call("set_last_selected_project", { path: p.path }).catch((err) => console.warn(`[projects] ${errorText(err)}`));
  }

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
  if (error) {
    above = (
      <div className="cmp-above cmp-error" role="alert">
        <span className="error-line session-error">{error}</span>
        <button type="button" onClick={() => store.clearError()}>
          Dismiss error
        </button>
      </div>
    );
  } else if (notices.holdSend) {
    above = (
      <div className="cmp-above" role="status">
        {notices.holdSend}
      </div>
    );
  } else if (item && s.harness !== item.harness) {
    above = <div className="cmp-above">Your next message goes to {harnessLabel(s.harness)}</div>;
  } else if (item?.continueAt && !item.continueOff) {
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
  } else if (item?.continueAt && item.continueOff) {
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
    <div
      className="composer"
      data-new={isNew ? "" : undefined}
      data-session={sessionId ?? undefined}
      onDragOver={(e) => {
        if (e.dataTransfer.types.includes("Files")) {
          e.preventDefault();
          setDragging(true);
        }
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        if (!e.dataTransfer.files.length) return;
        e.preventDefault();
        setDragging(false);
        void attachFiles(key, [...e.dataTransfer.files]);
      }}
    >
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
      <div ref={boxRef} className="cmp-box" data-dragging={dragging ? "" : undefined}>
        {dragging && <div className="cmp-drop">Drop to attach</div>}
        {files.length > 0 && (
          <div className="cmp-chips">
            {files.map((f) => (
              <Chip
                key={f.path}
                file={f}
                onView={() => openViewer({ path: f.path, url: f.preview ?? null, name: f.name })}
                onRemove={() =>
                  state.setFiles(
                    key,
                    state.files(key).filter((g) => g.path !== f.path),
                  )
                }
              />
            ))}
          </div>
        )}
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
            placeholder={placeholder({ newTask: isNew, otherTasks })}
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setCaret(e.target.selectionStart);
            }}
            onSelect={(e) => setCaret(e.currentTarget.selectionStart)}
            onScroll={syncMirror}
            onKeyDown={onKeyDown}
            onPaste={(e) => {
              const pasted = e.clipboardData.getData("text");
              const files = e.clipboardData.files;
              if (isBrowserMode()) {
                // The browser hands no clipboard files to the server: a paste
                // inserts the clipboard's text.
                if (files.length && !pasted) e.preventDefault();
                return;
              }
              // The desktop reads the clipboard first: copied files or a
              // picture become attachments, else the text goes in.
              const f = e.currentTarget;
              const [from, to] = [f.selectionStart, f.selectionEnd];
              e.preventDefault();
              void pastedAttachments().then((chips) => {
                if (chips.length) return state.addFiles(key, chips);
                if (!pasted) return;
                f.setRangeText(pasted, from, to, "end");
                f.dispatchEvent(new Event("input", { bubbles: true }));
              });
            }}
            autoFocus
          />
        </div>
        <div className="cmp-toolbar">
          <button type="button" className="cmp-tool" aria-label="Attach files" title={keyedTitle("Attach files", "attach")} onClick={() => void attach()}>
            +
          </button>
          <ModelPicker s={s} existing={!isNew} onShortlist={() => setShortlist(true)} fastNotice={sessionId ? fastModeNotice(events ?? []) : null} />
          {isNew && !botHome && <ProjectPicker repos={repos} current={project} machine={target} onPick={pickProject} />}
          {isNew && !botHome && repo && project && repo.checkouts.length > 1 && <ServerPicker repo={repo} current={project} onPick={pickProject} />}
          {isNew && !botHome && project && (
            <label className="cmp-switch cmp-worktree" title={keyedTitle("Run in a worktree", "worktree.toggle")}>
              <input type="checkbox" checked={s.useWorktree} onChange={(e) => s.setWorktree(e.target.checked)} />
              Worktree
            </label>
          )}
          {isNew && !botHome && project && (s.useWorktree ? <BasePicker list={branches} /> : <BranchPicker cwd={project.path} list={branches} />)}
          <PermissionPicker s={s} isNew={isNew} />
          {sessionId && s.harness === item?.harness && <ContextMeter events={events ?? []} />}
          <span className="cmp-spacer" />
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

// The composer's send path: the message and its files go through the
// session store (a sleeping machine woken first, a cloud task's machine made
// first); a send that fails puts them back in the field. A queued message
// can be taken back into the field, with its files.

import { call } from "../bridge";
import { PREFS, usePref } from "../prefs";
import { sessionStore } from "../sessions";
import type { Project } from "../store/types";
import { sendThroughMachines } from "../machines/window";
import { holdForMachine, sendBlocked } from "./attach";
import type { Settings } from "./settings";
import { composerState, type Attachment, type BranchList, type OpenDraft } from "./state";
import { leadingCommand, putBack, rememberCommand, type SendButton } from "./text";

export function device(): "mac" | "windows" | "linux" | null {
  const p = typeof navigator === "undefined" ? "" : navigator.platform;
  if (/Mac/.test(p)) return "mac";
  if (/Win/.test(p)) return "windows";
  if (/Linux/.test(p)) return "linux";
  return null;
}

export interface SendTarget {
  sessionId: string | null;
  // The key of the text and files sent.
  key: string;
  text: string;
  files: Attachment[];
  button: SendButton;
  // Why sending waits now (an agent's update), or null.
  holdSend: string | null;
  // The machine the message goes to.
  machine: string;
  settings: Settings;
  // A new task's project, folder and branches; a bot's home has no branch.
  project: Project | null;
  cwd: string | null;
  botHome: boolean;
  branches: BranchList | undefined;
  draft: OpenDraft | null;
}

export function useSend(t: SendTarget) {
  const [recent, setRecent] = usePref(PREFS.recentCommands);
  const { sessionId, key, text, files, button, machine, settings: s, project, cwd, botHome, branches, draft } = t;
  const isNew = sessionId === null;
  const store = sessionStore;
  const state = composerState;

  const send = async () => {
    if (button.kind === "stop") {
      if (sessionId) await store.interrupt(sessionId);
      return;
    }
    const prompt = text.trim();
    if (!prompt && files.length === 0) return;
    if (t.holdSend) return;
    if (sendBlocked(files)) return;
    if (holdForMachine(key, files, machine)) return;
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
      machine,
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

  return { send, takeBack };
}

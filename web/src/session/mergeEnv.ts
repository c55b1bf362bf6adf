// What a merge card needs of the window around it: where the task runs and
// whether that machine answers, and the settle, message and hold it sends.
import { call, LOCAL, qualify } from "../bridge";
import { isReachable, serverDisplayName, serverList } from "../bridge/servers";
import { toTask, type SessionStore } from "../store/sessionStore";
import type { SessionIndexItem } from "../store/types";

export interface MergeTask {
  item: SessionIndexItem | undefined;
  // The task's machine; null when the card names one this window does not know.
  server: string | null;
  running: boolean;
  reachable: boolean;
  machineName: string;
  // The task's checkout as the window addresses it, when known.
  folder: string | null;
}

export interface MergeCardFacts {
  taskId: string;
  projectPath: string | null;
  machine: string | null;
}

export interface MergeEnv {
  task(card: MergeCardFacts): MergeTask;
  settle(taskId: string): Promise<boolean>;
  tell(task: MergeTask, taskId: string, text: string): Promise<void>;
  holdSettle(server: string, taskId: string, removeWorktree: boolean): Promise<void>;
}

const platform = () => (typeof navigator !== "undefined" ? navigator.platform : "");

export function mergeEnv(store: SessionStore, chatId: string): MergeEnv {
  return {
    task(card) {
      const servers = serverList.get();
      const item = store.find(card.taskId);
      const chatServer = store.serverOf(chatId);
      let server: string | null;
      if (item) server = store.serverOf(card.taskId);
      else if (card.machine) server = chatServer === LOCAL ? (servers.find((s) => s.name === card.machine)?.id ?? null) : null;
      else server = chatServer;
      const folder = item?.projectPath ?? (server !== null && card.projectPath ? qualify(card.projectPath, server) : null);
      return {
        item,
        server,
        running: !!item && store.statusOf(item) === "in_progress",
        reachable: server !== null && isReachable(server, servers),
        machineName: card.machine ?? (server !== null ? serverDisplayName(server, servers, platform()) : "its machine"),
        folder,
      };
    },
    settle: (taskId) => store.settle(taskId),
    async tell(task, taskId, text) {
      const item = task.item;
      if (!item) throw new Error("the task is not listed here");
      const sent = await store.send({ ...toTask(taskId, item, text), keepSelection: true });
      if (sent === null) throw new Error(store.selectionStore.error ?? "the message was not sent");
    },
    async holdSettle(server, taskId, removeWorktree) {
      await call("hold_session_settle", { machine: server, sessionId: taskId, removeWorktree }, LOCAL);
    },
  };
}

// The page's one bot store, wired to the bridge and the server list.
import { useSyncExternalStore } from "react";
import { call, listen } from "../bridge";
import { serverList } from "../bridge/servers";
import { LOCAL } from "../bridge/paths";
import type { Bridge } from "../store/types";
import { BotStore } from "./botStore";
import type { Bot } from "./bots";

const bridge: Bridge = {
  call: (cmd, args = {}, opts) => call(cmd, args, opts?.server, opts?.signal),
  listen: (event, handler) => listen(event, handler),
};

const serversOn = () =>
  serverList
    .get()
    .filter((s) => s.on !== false && s.id !== LOCAL)
    .map((s) => s.id);

export const botStore = new BotStore({ bridge, servers: serversOn, log: (text) => console.warn(text) });

let wired = false;
function start() {
  if (wired) return;
  wired = true;
  serverList.subscribe(() => botStore.ensure());
  botStore.ensure();
}

// The merged bot list; loading starts with the first view that asks.
export function useBots(): Bot[] {
  start();
  useSyncExternalStore(botStore.subscribe, botStore.getVersion);
  return botStore.bots();
}

export function currentBots(): Bot[] {
  start();
  return botStore.bots();
}

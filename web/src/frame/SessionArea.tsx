// The main sheet's content for the selected session: its active tab (the
// chat, a subagent's timeline, a bot's task), and the side panel beside it.
import { useStore } from "../prefs";
import { sessionStore, useSessionStore } from "../store";
import { SessionPage } from "../session/SessionPage";
import { useTabs } from "../tabs/useTabs";
import { lazyView } from "./lazy";
import { navigation } from "./navigation";
import { SplitArea } from "./SplitArea";

const SubagentView = lazyView<{ sessionId: string; runId: string }, typeof import("../tabs/SubagentView")>(
  () => import("../tabs/SubagentView"),
  "SubagentView",
);
const BotChatPage = lazyView<{ sessionId: string }, typeof import("../botchat/BotChatPage")>(
  () => import("../botchat/BotChatPage"),
  "BotChatPage",
);
const SidePanel = lazyView<{ sessionId: string; panelKey: string }, typeof import("../panel/SidePanel")>(
  () => import("../panel/SidePanel"),
  "SidePanel",
);

function ActiveTab({ id }: { id: string | null }) {
  const tabs = useTabs(id);
  if (id && tabs.active.startsWith("subagent:")) return <SubagentView sessionId={id} runId={tabs.active.slice("subagent:".length)} />;
  // A bot's task opens as that task's own page.
  if (id && tabs.active.startsWith("task:")) return <SessionPage sessionId={tabs.active.slice("task:".length)} />;
  if (id && isBotChat(id)) return <BotChatPage sessionId={id} />;
  return <SessionPage sessionId={id ?? undefined} />;
}

// A bot's chat (the bots' listing marks its sessions) is drawn as a conversation.
function isBotChat(id: string): boolean {
  const item = sessionStore.find(id);
  return item?.botChat === true;
}

export function TabContent() {
  return <SplitArea renderSession={(id, inPane) => (inPane && id ? <SessionPage sessionId={id} /> : <ActiveTab id={id} />)} />;
}

export function RightPanel() {
  const store = useSessionStore();
  const nav = useStore(navigation);
  const id = store.selected;
  if (!id || !nav.panels[id]?.open) return null;
  return <SidePanel sessionId={id} panelKey={id} />;
}

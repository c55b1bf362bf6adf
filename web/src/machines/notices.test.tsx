import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { offlineStore, serverList, type ServerRecord } from "../bridge/servers";
import { cloudStep, sendFailure, type SendFailure } from "./cloud";
import { useMachineNotices } from "./MachineNotices";

function Slots({ sessionId, machine }: { sessionId: string | null; machine: string }) {
  const { general, pending } = useMachineNotices({ sessionId, machine, onRetry: () => {} });
  return (
    <>
      <div data-slot="general">{general}</div>
      <div data-slot="pending">{pending}</div>
    </>
  );
}

// What one slot shows: its notice, text, buttons and searching label.
function slot(html: string, name: string) {
  const part = new RegExp(`<div data-slot="${name}">(.*?)</div>(?=<div data-slot|$)`).exec(html)?.[1] ?? "";
  if (!part) return null;
  const unescape = (t: string) => t.replace(/&#x27;/g, "'").replace(/&amp;/g, "&");
  return {
    notice: /data-notice="([^"]+)"/.exec(part)?.[1],
    text: unescape(/<span class="cmp-notice-text[^"]*">([^<]*)<\/span>/.exec(part)?.[1] ?? ""),
    buttons: [...part.matchAll(/<button[^>]*>([^<]*)<\/button>/g)].map((m) => m[1]),
    searching: /role="img" aria-label="([^"]+)"/.exec(part)?.[1] ?? null,
  };
}

const far = (over: Partial<ServerRecord>): ServerRecord => ({ id: "far", name: "far", on: true, status: "disconnected", ...over });
const sb = (over: Partial<ServerRecord>): ServerRecord => ({ id: "sb", name: "sb", on: true, status: "disconnected", boat: { phase: "stopped" }, ...over });

afterEach(() => {
  offlineStore.set(false);
  serverList.set([]);
  sendFailure.set(null);
  cloudStep.set(null);
});

describe("the machine notices above the composer", () => {
  type Shown = ReturnType<typeof slot>;
  it.each<[string, ServerRecord, SendFailure | null, Shown, Shown]>([
    ["off: turned off, and Turn on", far({ on: false }), null, { notice: "offline", text: "far · turned off", buttons: ["Turn on"], searching: null }, null],
    [
      "on and offline: its error, masked, and Try again",
      far({ error: "could not reach ws://10.1.2.3:7317/?token=abc: refused" }),
      null,
      { notice: "offline", text: "far · could not reach ws://10.1••••: refused", buttons: ["Try again"], searching: null },
      null,
    ],
    [
      "connecting: Reconnecting, and no button",
      far({ status: "connecting" }),
      null,
      { notice: "offline", text: "far · Reconnecting…", buttons: [], searching: "Reconnecting" },
      null,
    ],
    [
      "switched off while it connects: Turn on",
      far({ on: false, status: "connecting" }),
      null,
      { notice: "offline", text: "far · turned off", buttons: ["Turn on"], searching: null },
      null,
    ],
    [
      "a stopped sandbox, in the pending slot only",
      sb({}),
      null,
      null,
      { notice: "sandbox", text: "sb is stopped · Sending a message resumes it.", buttons: ["Resume"], searching: null },
    ],
    [
      "a stopped sandbox's own note",
      sb({ boat: { phase: "stopped", note: "Could not run boat: gone" } }),
      null,
      null,
      { notice: "sandbox", text: "sb is stopped · Could not run boat: gone", buttons: ["Resume"], searching: null },
    ],
    [
      "resuming",
      sb({ boat: { phase: "resuming" } }),
      null,
      null,
      { notice: "sandbox", text: "Resuming sb · This can take a few minutes. Messages go when it's back.", buttons: [], searching: "Resuming" },
    ],
    [
      "the session's send failure over the sandbox, with the offline notice back",
      sb({}),
      { sessionId: "s1", message: "Couldn't resume its cloud machine: no key" },
      { notice: "offline", text: "sb", buttons: ["Try again"], searching: null },
      { notice: "send-failure", text: "Couldn't resume its cloud machine: no key", buttons: ["Retry", "Dismiss"], searching: null },
    ],
    ["a connected machine shows none", far({ status: "connected" }), null, null, null],
    ["a cloud machine shows no offline notice", far({ cloud: true }), null, null, null],
  ])("%s", (_name, server, failure, general, pending) => {
    serverList.set([server]);
    sendFailure.set(failure);
    const html = renderToStaticMarkup(<Slots sessionId="s1" machine={server.id} />);
    expect(slot(html, "general")).toEqual(general);
    expect(slot(html, "pending")).toEqual(pending);
  });

  it("names only the machine while the computer is offline, unless it is off or connecting", () => {
    offlineStore.set(true);
    const general = (server: ServerRecord) => {
      serverList.set([server]);
      return slot(renderToStaticMarkup(<Slots sessionId="s1" machine={server.id} />), "general")?.text;
    };
    expect(general(far({ error: "could not reach far: refused" }))).toBe("far");
    expect(general(far({ boat: { phase: "running", note: "Could not run boat: gone" } }))).toBe("far");
    expect(general(far({ on: false }))).toBe("far · turned off");
    expect(general(far({ status: "connecting" }))).toBe("far · Reconnecting…");
  });

  it("shows a new task's cloud start step with its searching animation, and none for a session", () => {
    cloudStep.set("cloning");
    expect(slot(renderToStaticMarkup(<Slots sessionId={null} machine="local" />), "pending")).toEqual({
      notice: "cloud-start",
      text: "Cloning onto its cloud machine · The task goes once the clone lands.",
      buttons: [],
      searching: "Cloning",
    });
    expect(slot(renderToStaticMarkup(<Slots sessionId="s1" machine="local" />), "pending")).toBeNull();
  });
});

import { describe, expect, it } from "vitest";
import type { AgentEvent, SessionIndexItem, Transcript } from "../store/types";
import { CloudMirror } from "./upkeep";

const ev = (id: string, type = "assistant_text"): AgentEvent => ({ id, sessionId: "s1", seq: 0, payload: { type } });

function transcript(events: AgentEvent[], olderBefore: number | null): Transcript {
  return { sessionId: "s1", events, olderBefore, lite: false, item: { sessionId: "s1", title: "T" } as unknown as SessionIndexItem };
}

type Answer = (args: Record<string, unknown>) => unknown;

function fakeCall(answers: Record<string, Answer>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const call = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    const answer = answers[cmd];
    if (!answer) throw new Error(`unexpected ${cmd}`);
    return answer(args) as T;
  };
  return { call, calls };
}

describe("cloud transcript mirror", () => {
  it("fetches older pages until none are left and saves without live asks", async () => {
    const pages: Record<number, unknown> = {
      10: { events: [ev("b"), ev("p", "permission_requested")], olderBefore: 5 },
      5: { events: [ev("a")], olderBefore: null },
    };
    const { call, calls } = fakeCall({
      cloud_transcript: () => null,
      get_session_page: (args) => pages[args.before as number],
      save_cloud_transcript: () => null,
    });
    await new CloudMirror(call).offer("srv", transcript([ev("c"), ev("q", "questions_asked")], 10));
    expect(calls.filter((c) => c.cmd === "get_session_page").map((c) => [c.args.before, c.args.turns])).toEqual([
      [10, 64],
      [5, 64],
    ]);
    const saved = calls.find((c) => c.cmd === "save_cloud_transcript")?.args.snapshot as { events: AgentEvent[] };
    expect(saved.events.map((e) => e.id)).toEqual(["a", "b", "c"]);
  });

  it("saves nothing when a page cannot be read, and tries the same transcript again", async () => {
    const { call, calls } = fakeCall({
      cloud_transcript: () => null,
      get_session_page: () => null,
      save_cloud_transcript: () => null,
    });
    const mirror = new CloudMirror(call);
    const t = transcript([ev("c")], 10);
    await mirror.offer("srv", t);
    await mirror.offer("srv", t);
    expect(calls.filter((c) => c.cmd === "save_cloud_transcript")).toEqual([]);
    expect(calls.filter((c) => c.cmd === "get_session_page")).toHaveLength(2);
  });
});

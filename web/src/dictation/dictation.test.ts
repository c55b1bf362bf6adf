import { describe, expect, it } from "vitest";
import { barHeight, barWeight, Dictation, easeLevel, LEVEL_POLL_MS, noAudioText, PERMISSION_TEXT, type RecorderAnswer } from "./dictation";
import { appended, dictationTarget } from "./appending";

function setup() {
  const calls: string[] = [];
  const answers: Record<string, () => Promise<unknown>> = {};
  const played: string[] = [];
  const logs: string[] = [];
  const texts: [string, string][] = [];
  const messages: (string | null)[] = [];
  let models = 0;
  let current = "s1";
  let interrupted: (() => void) | null = null;
  const polls: { fn: () => void; ms: number; cleared: boolean }[] = [];
  const d = new Dictation({
    call: (cmd) => {
      calls.push(cmd);
      return (answers[cmd] ?? (() => Promise.resolve(null)))();
    },
    listen: (event, fn) => {
      if (event === "transcription_interrupted") interrupted = fn;
      return Promise.resolve(() => {});
    },
    play: (s) => played.push(s),
    log: (l) => logs.push(l),
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
    platform: "linux",
    setInterval: (fn, ms) => {
      const p = { fn, ms, cleared: false };
      polls.push(p);
      return p;
    },
    clearInterval: (h) => ((h as { cleared: boolean }).cleared = true),
  });
  d.attach({
    current: () => current,
    text: (value, target) => texts.push([value, target]),
    needsModel: () => models++,
    message: (m) => messages.push(m),
  });
  const answer = (cmd: string, a: RecorderAnswer | Error) => (answers[cmd] = () => (a instanceof Error ? Promise.reject(a) : Promise.resolve(a)));
  return {
    d,
    calls,
    answers,
    answer,
    played,
    logs,
    texts,
    messages,
    polls,
    models: () => models,
    setCurrent: (k: string) => (current = k),
    interrupt: () => interrupted?.(),
  };
}

describe("dictation", () => {
  it("records, polls the level every 50 ms, and puts the text into the composer it began in", async () => {
    const t = setup();
    await t.d.start();
    expect(t.d.get().state).toBe("recording");
    expect(t.played).toEqual(["start"]);
    expect(t.polls.map((p) => p.ms)).toEqual([LEVEL_POLL_MS]);
    t.answers.transcription_level = () => Promise.resolve(0.4);
    t.polls[0].fn();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.d.get().level).toBe(0.4);
    t.setCurrent("s2");
    t.answer("stop_transcription", { kind: "text", value: "hello there" });
    await t.d.stop();
    expect(t.texts).toEqual([["hello there", "s1"]]);
    expect(t.played).toEqual(["start", "stop"]);
    expect(t.d.get()).toEqual({ state: "idle", level: 0, saved: null });
    expect(t.polls[0].cleared).toBe(true);
  });

  it.each([
    ["needsModel", { kind: "needsModel" } as RecorderAnswer, null, 1],
    ["needsPermission", { kind: "needsPermission" } as RecorderAnswer, PERMISSION_TEXT, 0],
  ])("stays idle when starting answers %s", async (_k, answer, message, models) => {
    const t = setup();
    t.answer("start_transcription", answer);
    await t.d.start();
    expect(t.d.get().state).toBe("idle");
    expect(t.messages.at(-1)).toBe(message);
    expect(t.models()).toBe(models);
    expect(t.played).toEqual([]);
  });

  it("logs and shows a failed start", async () => {
    const t = setup();
    t.answer("start_transcription", new Error("Open Nolm to dictate."));
    await t.d.start();
    expect(t.d.get().state).toBe("idle");
    expect(t.logs).toEqual(["could not start recording"]);
    expect(t.messages.at(-1)).toBe("Open Nolm to dictate.");
  });

  it.each([
    ["noAudio", { kind: "noAudio" }, noAudioText("linux"), null, 0],
    ["empty", { kind: "empty" }, "Nothing was said.", null, 0],
    ["needsModel", { kind: "needsModel", value: { audioPath: "/r/a.wav" } }, null, "/r/a.wav", 1],
    [
      "failed with a path",
      { kind: "failed", value: { audioPath: "/r/a.wav", message: "model crashed" } },
      "Transcription failed: model crashed",
      "/r/a.wav",
      0,
    ],
    ["failed without", { kind: "failed", value: { message: "disk full" } }, "Transcription failed, and the recording could not be saved: disk full", null, 0],
  ])("handles %s", async (_k, answer, message, saved, models) => {
    const t = setup();
    await t.d.start();
    t.answer("stop_transcription", answer as RecorderAnswer);
    await t.d.stop();
    expect(t.messages.at(-1)).toBe(message);
    expect(t.d.get().saved).toBe(saved);
    expect(t.models()).toBe(models);
    expect(t.d.get().state).toBe("idle");
  });

  it("retries a saved recording, and a text answer clears it", async () => {
    const t = setup();
    await t.d.start();
    t.answer("stop_transcription", { kind: "failed", value: { audioPath: "/r/a.wav", message: "x" } });
    await t.d.stop();
    t.answer("retry_transcription", { kind: "text", value: "again" });
    await t.d.retry();
    expect(t.texts).toEqual([["again", "s1"]]);
    expect(t.d.get().saved).toBeNull();
  });

  it("ignores the toggle while transcribing, and transcribes what an interruption left", async () => {
    const t = setup();
    await t.d.start();
    let finish!: (a: RecorderAnswer) => void;
    t.answers.stop_transcription = () => new Promise((r) => (finish = r));
    t.interrupt();
    expect(t.d.get().state).toBe("transcribing");
    t.d.toggle();
    await t.d.start();
    expect(t.calls.filter((c) => c === "start_transcription")).toHaveLength(1);
    finish({ kind: "text", value: "cut short" });
    await new Promise((r) => setTimeout(r, 0));
    expect(t.texts).toEqual([["cut short", "s1"]]);
    expect(t.d.get().state).toBe("idle");
  });

  it("cancels a recording without transcribing", async () => {
    const t = setup();
    await t.d.start();
    await t.d.cancel();
    expect(t.d.get().state).toBe("idle");
    expect(t.calls).toEqual(["start_transcription", "cancel_transcription"]);
  });

  it("ignores a start while a cancel is still running", async () => {
    const t = setup();
    await t.d.start();
    let done!: () => void;
    t.answers.cancel_transcription = () => new Promise((r) => (done = () => r(null)));
    const cancelling = t.d.cancel();
    expect(t.d.get().state).toBe("idle");
    await t.d.start();
    t.d.toggle();
    expect(t.calls).toEqual(["start_transcription", "cancel_transcription"]);
    done();
    await cancelling;
    await t.d.start();
    expect(t.calls).toEqual(["start_transcription", "cancel_transcription", "start_transcription"]);
    expect(t.d.get().state).toBe("recording");
  });
});

describe("the level meter", () => {
  it("weighs the middle bar most and eases down by a quarter per frame", () => {
    expect(barWeight(4)).toBe(1);
    expect(barWeight(0)).toBeCloseTo(0.45);
    expect(barWeight(8)).toBeCloseTo(0.45);
    expect(easeLevel(0, 0.5)).toBeCloseTo(0.8);
    expect(easeLevel(0.2, 1)).toBe(1);
    expect(easeLevel(0.8, 0)).toBeCloseTo(0.6);
    expect(barHeight(0, 4)).toBeCloseTo(0.18);
    expect(barHeight(1, 4)).toBeCloseTo(1);
  });
});

describe("where dictated text goes", () => {
  it.each([
    ["", "hi", "hi"],
    ["draft", "hi", "draft hi"],
    ["draft ", "hi", "draft hi"],
    ["line\n", "hi", "line\nhi"],
  ])("%j + %j = %j", (existing, text, want) => {
    expect(appended(existing, text)).toBe(want);
  });

  it("goes to the current composer when its session is gone", () => {
    const exists = (id: string) => id === "s1";
    expect(dictationTarget("s1", "s2", exists)).toEqual({ key: "s1", gone: false });
    expect(dictationTarget("s9", "s2", exists)).toEqual({ key: "s2", gone: true });
    expect(dictationTarget("new:/p", "s2", exists)).toEqual({ key: "new:/p", gone: false });
    expect(dictationTarget("draft:d1", "s2", exists)).toEqual({ key: "draft:d1", gone: false });
  });

  it("goes to the new task's composer when the project came in while recording", () => {
    const exists = () => true;
    const cases: [string, string, string][] = [
      ["new:", "new:/p", "new:/p"],
      ["new:", "new:", "new:"],
      ["new:", "s2", "new:"],
      ["new:/p", "new:/q", "new:/p"],
    ];
    for (const [target, current, key] of cases) expect(dictationTarget(target, current, exists)).toEqual({ key, gone: false });
  });
});

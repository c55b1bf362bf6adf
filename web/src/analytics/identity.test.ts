import { afterEach, describe, expect, it, vi } from "vitest";
import { createClient, type AnalyticsClient } from "./client";
import { analyticsClient, loadAnalyticsIdentity, resetAnalyticsForTests, type AnalyticsIdentity } from "./identity";

const identity: AnalyticsIdentity = {
  key: "phc_test",
  host: "http://127.0.0.1:9/",
  distinctId: "install-1",
  personProperties: { app_version: "1.2.3", session_count: 4 },
};

// A client over a fake fetch that keeps every request it was given.
function recording() {
  const sent: { url: string; body: unknown }[] = [];
  const send = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
    sent.push({ url: String(url), body: JSON.parse(String(init?.body)) });
    return new Response("{}", { status: 200 });
  });
  let loads = 0;
  const load = async (id: AnalyticsIdentity): Promise<AnalyticsClient> => {
    loads += 1;
    return createClient({ key: id.key, host: id.host, distinctId: id.distinctId }, send as unknown as typeof fetch);
  };
  return { sent, load, loads: () => loads };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

afterEach(() => resetAnalyticsForTests());

describe("the analytics identity", () => {
  it("loads no client while the app answers null", async () => {
    const r = recording();
    await loadAnalyticsIdentity(async () => null, r.load);
    expect(r.loads()).toBe(0);
    expect(analyticsClient()).toBeNull();
    expect(r.sent).toEqual([]);
  });

  it("loads the client once, with the identity's id, and sets the person's properties at its address", async () => {
    const r = recording();
    await loadAnalyticsIdentity(async () => identity, r.load);
    await loadAnalyticsIdentity(async () => identity, r.load);
    expect(r.loads()).toBe(1);
    expect(analyticsClient()?.distinctId).toBe("install-1");
    expect(r.sent).toEqual([
      {
        url: "http://127.0.0.1:9/i/v0/e/",
        body: { api_key: "phc_test", distinct_id: "install-1", event: "$set", properties: { $set: identity.personProperties } },
      },
    ]);
  });

  it("follows the switch: off opts the loaded client out with its surveys, on opts it in again", async () => {
    const r = recording();
    await loadAnalyticsIdentity(async () => identity, r.load);
    const steps: { answer: AnalyticsIdentity | null; out: boolean; surveys: boolean }[] = [
      { answer: null, out: true, surveys: false },
      { answer: identity, out: false, surveys: true },
      { answer: null, out: true, surveys: false },
    ];
    for (const step of steps) {
      await loadAnalyticsIdentity(async () => step.answer, r.load);
      expect(analyticsClient()?.hasOptedOut()).toBe(step.out);
      expect(analyticsClient()?.surveysShown()).toBe(step.surveys);
    }
    expect(r.loads()).toBe(1);
    // Opted out, it sends nothing.
    await analyticsClient()?.setPersonProperties({ x: 1 });
    expect(r.sent).toHaveLength(1);
  });

  it("keeps a client out that the switch turned off while it was loading", async () => {
    const r = recording();
    const chunk = deferred<void>();
    const loadBegan = deferred<void>();
    const slowLoad = async (id: AnalyticsIdentity) => {
      loadBegan.resolve();
      await chunk.promise;
      return r.load(id);
    };
    const first = loadAnalyticsIdentity(async () => identity, slowLoad);
    await loadBegan.promise;
    await loadAnalyticsIdentity(async () => null, slowLoad);
    chunk.resolve();
    await first;
    expect(analyticsClient()?.hasOptedOut()).toBe(true);
    expect(analyticsClient()?.surveysShown()).toBe(false);
    expect(r.sent).toEqual([]);
  });

  it("drops the answer of a run that a newer run overtook", async () => {
    const r = recording();
    const older = deferred<AnalyticsIdentity | null>();
    const first = loadAnalyticsIdentity(() => older.promise, r.load);
    await loadAnalyticsIdentity(async () => null, r.load);
    older.resolve(identity);
    await first;
    expect(r.loads()).toBe(0);
    expect(analyticsClient()).toBeNull();
  });

  it("logs a failure under [surveys] and loads again on the next run", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const r = recording();
    await loadAnalyticsIdentity(
      async () => identity,
      async () => {
        throw new Error("chunk failed");
      },
    );
    expect(warn).toHaveBeenCalledWith("[surveys]", expect.any(Error));
    await loadAnalyticsIdentity(async () => identity, r.load);
    expect(r.loads()).toBe(1);
    warn.mockRestore();
  });
});

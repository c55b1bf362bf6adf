// The analytics identity the app hands the page: null while analytics are
// off (a build without a key, NOLM_NO_ANALYTICS, the user's switch), else
// the service's key and address, this installation's id and the person's
// properties. Run at start and again after the analytics switch changes.
import { call, LOCAL } from "../bridge";
import type { AnalyticsClient } from "./client";

export interface AnalyticsIdentity {
  key: string;
  host: string;
  distinctId: string;
  personProperties: Record<string, unknown>;
}

type Ask = () => Promise<AnalyticsIdentity | null>;
type Load = (identity: AnalyticsIdentity) => Promise<AnalyticsClient>;

const askApp: Ask = () => call<AnalyticsIdentity | null>("analytics_identity", {}, LOCAL);
const loadChunk: Load = async (identity) => {
  const { createClient } = await import("./client");
  return createClient({ key: identity.key, host: identity.host, distinctId: identity.distinctId });
};

let generation = 0;
let client: AnalyticsClient | null = null;
let loading = false;
// Set by a run that answered null while the client was loading: once
// loaded it stays out.
let outWhileLoading = false;

function logSurveys(error: unknown): void {
  console.warn("[surveys]", error);
}

export async function loadAnalyticsIdentity(ask: Ask = askApp, load: Load = loadChunk): Promise<void> {
  const run = ++generation;
  let identity: AnalyticsIdentity | null;
  try {
    identity = await ask();
  } catch (error) {
    logSurveys(error);
    return;
  }
  // A newer run started meanwhile: its answer is the one that counts.
  if (run !== generation) return;
  if (!identity) {
    if (client) {
      client.optOut();
      client.setSurveys(false);
    }
    if (loading) outWhileLoading = true;
    return;
  }
  if (client) {
    client.optIn();
    client.setSurveys(true);
    return;
  }
  outWhileLoading = false;
  // Loaded at most once.
  if (loading) return;
  loading = true;
  try {
    const loaded = await load(identity);
    client = loaded;
    if (outWhileLoading) {
      loaded.optOut();
      loaded.setSurveys(false);
      return;
    }
    await loaded.setPersonProperties(identity.personProperties);
  } catch (error) {
    logSurveys(error);
  } finally {
    loading = false;
  }
}

export function analyticsClient(): AnalyticsClient | null {
  return client;
}

export function resetAnalyticsForTests(): void {
  generation = 0;
  client = null;
  loading = false;
  outWhileLoading = false;
}

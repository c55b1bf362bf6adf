// The page's analytics client, loaded as its own chunk only when the app
// answers an analytics identity. It captures nothing by itself (no clicks,
// page views, page leaves or recordings); the page's usage events go
// through the app's own sender. What it sends is the person's properties,
// to the service address the identity names, and only while opted in.

export interface ClientConfig {
  key: string;
  host: string;
  distinctId: string;
}

export interface AnalyticsClient {
  readonly distinctId: string;
  optIn(): void;
  optOut(): void;
  hasOptedOut(): boolean;
  setSurveys(on: boolean): void;
  surveysShown(): boolean;
  setPersonProperties(properties: Record<string, unknown>): Promise<void>;
}

export function createClient(config: ClientConfig, send: typeof fetch = fetch): AnalyticsClient {
  const host = config.host.replace(/\/+$/, "");
  let optedOut = false;
  let surveys = true;
  return {
    distinctId: config.distinctId,
    optIn() {
      optedOut = false;
    },
    optOut() {
      optedOut = true;
    },
    hasOptedOut: () => optedOut,
    setSurveys(on) {
      surveys = on;
    },
    // This client has no surveys of its own to show; the switch still
    // follows capturing, so none would show while it is off.
    surveysShown: () => surveys && !optedOut,
    async setPersonProperties(properties) {
      if (optedOut) return;
      const body = {
        api_key: config.key,
        distinct_id: config.distinctId,
        event: "$set",
        properties: { $set: properties },
      };
      const answer = await send(`${host}/i/v0/e/`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      if (!answer.ok) throw new Error(`${answer.status} from the analytics service`);
    },
  };
}

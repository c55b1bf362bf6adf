// When the set-up step reads the agents' accounts: at its start, when a
// sign-in terminal it opened has run its command, and on every gain of the
// window's focus while a sign-in it started has not read ready (the user
// finished it in the terminal, or by hand in the browser's page). Of reads
// that overlap, the last one started is the one kept.
import { agentState, type HarnessAccounts } from "./setup";

export interface AccountReadsDeps {
  fetch: () => Promise<HarnessAccounts[]>;
  apply: (agents: HarnessAccounts[]) => void;
  failed: (error: unknown) => void;
  onFocus: (listener: (focused: boolean) => void) => () => void;
  // The harness whose sign-in terminal has run its command.
  onLoginEnded: (listener: (harness: string) => void) => () => void;
}

export interface AccountReads {
  // Settles once the read is applied, passed over for a later one, or failed.
  read(): Promise<void>;
  // A sign-in of `harness` was started from the card.
  signingIn(harness: string): void;
  stop(): void;
}

export function accountReads(deps: AccountReadsDeps): AccountReads {
  const signing = new Set<string>();
  let latest = 0;
  const read = async () => {
    const mine = ++latest;
    let agents: HarnessAccounts[];
    try {
      agents = await deps.fetch();
    } catch (err) {
      if (mine === latest) deps.failed(err);
      return;
    }
    if (mine !== latest) return;
    for (const a of agents) if (agentState(a, undefined) === "ready") signing.delete(a.harness);
    deps.apply(agents);
  };
  const stops = [
    deps.onFocus((focused) => {
      if (focused && signing.size > 0) void read();
    }),
    deps.onLoginEnded(() => void read()),
  ];
  return {
    read,
    signingIn: (harness) => void signing.add(harness),
    stop: () => stops.forEach((s) => s()),
  };
}

// What the sign-in screen says, from the account state and the profile.
import type { AccountState, SignInMethod } from "./accountState";

export const METHOD_LABELS: Record<SignInMethod, string> = { github: "GitHub", google: "Google", email: "email" };

export interface ChoosingFacts {
  state: AccountState | null;
  // The text of a failed read of the state.
  failure: string | null;
  offline: boolean;
  // An account signed in on this page and the user did not sign out.
  signedOutHere: boolean;
  // A sign-in was refused: this server knows no account site.
  noSite?: boolean;
}

// The server's refusal of every sign-in while it knows no account site.
export function isNoSiteRefusal(text: string): boolean {
  return text.startsWith("no account site is configured");
}

export function errorCaption(error: string): string {
  if (error === "cancelled") return "Sign-in was cancelled";
  if (error === "timed_out") return "Sign-in timed out";
  return error;
}

export function choosingTexts(f: ChoosingFacts): { caption: string; heading: string } {
  if (f.noSite) return { caption: "This server has no account site", heading: "There is nothing to sign in to: skip for now." };
  const error = f.state?.error && f.state.error !== "offline" ? f.state.error : f.failure;
  const caption = error && !f.offline ? errorCaption(error) : f.signedOutHere ? "You've been signed out" : "Welcome to Nolm";
  const heading = f.offline
    ? "Check your connection, or skip for now."
    : error
      ? "Pick an account to try again."
      : f.signedOutHere
        ? "Sign in again. Your agents are still running."
        : "Pick an account to sign in with.";
  return { caption, heading };
}

export interface GateFacts {
  onboarded: boolean;
  signedInBefore: boolean;
  skipped: boolean;
  // The settings page asked for the screen.
  asked: boolean;
  // A first answer (or failure) of the state has come.
  settled: boolean;
  user: boolean;
  // The onboarding covers the window.
  onboarding: boolean;
}

// Whether the screen covers the window, and whether it is still empty.
export function signInScreen(f: GateFacts): "hidden" | "empty" | "shown" {
  if (f.onboarding || f.user) return "hidden";
  if (f.asked) return f.settled ? "shown" : "empty";
  if (f.skipped) return "hidden";
  // A profile that had an account keeps the window while the first read runs.
  if (!f.settled) return f.signedInBefore ? "hidden" : "empty";
  return "shown";
}

export function onboardingShows(onboarded: boolean, signedIn: boolean): boolean {
  return !onboarded && !signedIn;
}

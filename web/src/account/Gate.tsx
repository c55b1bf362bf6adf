// The account gate around the window: the onboarding on a new profile, then
// the sign-in screen until an account signs in or the user skips.
import { useEffect, useState, type ReactNode } from "react";
import { PREFS, prefStore, usePref, useStore } from "../prefs";
import { lazyView } from "../frame/lazy";
import { coveredByScreen } from "../prompts/QuitDialog";
import { useModalLayer } from "../shortcuts";
import { accountReader } from "./accountState";
import { signInControl } from "./signIn";
import { onboardingShows, signInScreen } from "./signInTexts";
import { SignInScreen, useSignInBookkeeping } from "./SignInScreen";

const Onboarding = lazyView<{ onFinish: () => void }, typeof import("../onboarding/Onboarding")>(
  () => import("../onboarding/Onboarding"),
  "Onboarding",
  <div className="ob-layer" />,
);

export function Gate({ children }: { children: ReactNode }) {
  const [onboarded] = usePref(PREFS.onboarded);
  const [signedIn] = usePref(PREFS.signedIn);
  const [skipped] = usePref(PREFS.signInSkipped);
  // Decided once, at start.
  const [onboarding, setOnboarding] = useState(() => onboardingShows(onboarded !== null, signedIn !== null));
  const reading = useStore(accountReader());
  const request = useStore(signInControl.store);
  const screen = signInScreen({
    onboarded: onboarded !== null,
    signedInBefore: signedIn !== null,
    skipped: skipped !== null,
    asked: request.asked,
    settled: reading.settled,
    user: reading.state?.user != null,
    onboarding,
  });
  const { signedOutHere } = useSignInBookkeeping(screen === "shown");
  const covered = onboarding || screen !== "hidden";
  useModalLayer(covered);
  useEffect(() => {
    if (!covered) return;
    coveredByScreen.set((n) => n + 1);
    return () => coveredByScreen.set((n) => n - 1);
  }, [covered]);
  return (
    <>
      {children}
      {onboarding && (
        <Onboarding
          onFinish={() => {
            prefStore(PREFS.onboarded).set("1");
            setOnboarding(false);
          }}
        />
      )}
      {!onboarding && screen !== "hidden" && <SignInScreen empty={screen === "empty"} signedOutHere={signedOutHere} onSkip={() => signInControl.close()} />}
    </>
  );
}

// The account sign-in screen: GitHub, Google or email in the system
// browser, the wait for the browser, or skipping for now.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { call, desktopShell, errorText, LOCAL } from "../bridge";
import { offlineStore } from "../bridge/servers";
import { openLink } from "../frame/links";
import { LinkNote } from "../frame/LinkNote";
import { useModal } from "../frame/modal";
import { WindowControls } from "../frame/WindowControls";
import { PREFS, prefStore, usePref, useStore } from "../prefs";
import { useCoveringScreen } from "../shortcuts";
import { MusicControl } from "../onboarding/MusicControl";
import { accountReader, type SignInMethod } from "./accountState";
import { signInControl } from "./signIn";
import { choosingTexts, isNoSiteRefusal, METHOD_LABELS } from "./signInTexts";
import "../onboarding/onboarding.css";

const METHODS: SignInMethod[] = ["github", "google", "email"];

// This page's server refused a sign-in for want of an account site: the
// screen says so at once the next time it shows.
let noSiteSeen = false;

// Follows the account state: a user who arrives is stored on the profile.
export function useSignInBookkeeping(screenShown: boolean): { signedOutHere: boolean } {
  const shownRef = useRef(screenShown);
  shownRef.current = screenShown;
  const reading = useStore(accountReader());
  const request = useStore(signInControl.store);
  const lastMethod = useRef<SignInMethod | null>(null);
  const hadUser = useRef(false);
  const [signedOutHere, setSignedOutHere] = useState(false);
  const state = reading.state;
  useEffect(() => {
    if (!state) return;
    if (state.signingIn) lastMethod.current = state.signingIn;
    if (state.user) {
      const wasShown = shownRef.current;
      hadUser.current = true;
      setSignedOutHere(false);
      if (lastMethod.current) prefStore(PREFS.lastSignInMethod).set(lastMethod.current);
      lastMethod.current = null;
      prefStore(PREFS.signedIn).set("1");
      prefStore(PREFS.onboarded).set("1");
      prefStore(PREFS.signInSkipped).set(null);
      if (request.asked) signInControl.close();
      if (wasShown) void desktopShell()?.then((s) => s.focus());
      return;
    }
    if (hadUser.current) {
      hadUser.current = false;
      prefStore(PREFS.signedIn).set(null);
      setSignedOutHere(!request.userSignedOut);
      signInControl.store.set((r) => ({ ...r, userSignedOut: false }));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps -- follows the account's state; the request is read as it is then
  }, [state]);
  return { signedOutHere };
}

export function SignInScreen({ empty, signedOutHere, onSkip }: { empty: boolean; signedOutHere: boolean; onSkip: () => void }) {
  const reading = useStore(accountReader());
  const offlineFlag = useStore(offlineStore);
  const [lastUsed] = usePref(PREFS.lastSignInMethod);
  const [startError, setStartError] = useState<string | null>(null);
  const lastAddress = useRef<string | null>(null);
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer);
  // Keys aimed anywhere but the screen are swallowed, the settings shortcut too.
  useCoveringScreen(true);
  const state = reading.state;
  const offline = offlineFlag || state?.error === "offline";
  // Every choice ends in the same refusal: the way on is to skip.
  const noSite = (startError !== null && isNoSiteRefusal(startError)) || noSiteSeen;
  const start = (method: SignInMethod) => {
    setStartError(null);
    call<{ url?: string }>("account_sign_in_start", { method }, LOCAL).then(
      (answer) => {
        if (answer?.url) {
          lastAddress.current = answer.url;
          openLink(answer.url, { external: true });
        }
        void accountReader().refresh();
      },
      (err) => {
        const text = errorText(err);
        if (isNoSiteRefusal(text)) noSiteSeen = true;
        if (text !== "offline") setStartError(text);
      },
    );
  };
  const skip = () => {
    prefStore(PREFS.signInSkipped).set("1");
    if (state?.signingIn) call("account_sign_in_cancel", {}, LOCAL).catch(() => {});
    onSkip();
  };
  let body: ReactNode = null;
  if (!empty && state?.signingIn) {
    const method = state.signingIn;
    body = (
      <>
        <p className="ob-caption">Signing in with {METHOD_LABELS[method]}</p>
        <h1 className="ob-heading">{state.finishing ? "Finishing sign-in." : "Finish signing in in your browser."}</h1>
        <div className="ob-tiles">
          <div className="ob-tile" role="status">
            <span className="st-spinner" /> {state.finishing ? "Finishing sign-in" : "Waiting for your browser"}
          </div>
          <button
            type="button"
            className="ob-tile"
            disabled={state.finishing}
            onClick={() => (lastAddress.current ? openLink(lastAddress.current, { external: true }) : start(method))}
          >
            Open again
          </button>
          <button
            type="button"
            className="ob-tile"
            disabled={state.finishing}
            onClick={() =>
              call("account_sign_in_cancel", {}, LOCAL).then(
                () => accountReader().refresh(),
                () => {},
              )
            }
          >
            Cancel
          </button>
        </div>
        <button type="button" className="ob-link" onClick={skip}>
          Skip for now
        </button>
      </>
    );
  } else if (!empty) {
    const { caption, heading } = choosingTexts({ state, failure: reading.failure, offline, signedOutHere, noSite });
    const skipTile = offline || noSite;
    body = (
      <>
        <p className="ob-caption">{caption}</p>
        <h1 className="ob-heading">{heading}</h1>
        <div className="ob-tiles">
          {METHODS.map((m) => {
            const off = noSite || (m === "email" && state?.emailOff === true);
            return (
              <button key={m} type="button" className="ob-tile" data-method={m} disabled={off} onClick={() => start(m)}>
                <span className="ob-tile-title">{m === "email" ? "Email" : METHOD_LABELS[m]}</span>
                {off && !noSite && <span className="ob-tile-note">Coming in the next few days</span>}
                {lastUsed === m && <span className="ob-tag">Last used</span>}
              </button>
            );
          })}
          {skipTile && (
            <button type="button" className="ob-tile" onClick={skip}>
              Skip for now
            </button>
          )}
        </div>
        {startError && (
          <p className="ob-error" role="alert">
            {startError}
          </p>
        )}
        {!skipTile && (
          <button type="button" className="ob-link" onClick={skip}>
            Skip for now
          </button>
        )}
      </>
    );
  }
  return (
    <div ref={layer} className="ob-layer" role="dialog" aria-modal="true" aria-label="Sign in to Nolm" data-screen="sign-in">
      <header className="title-strip ob-strip">
        <div className="title-spacer" />
        <MusicControl />
        <WindowControls />
      </header>
      <LinkNote />
      <div className="ob-body">{body}</div>
    </div>
  );
}

// What the settings page asks of the sign-in screen: to show it over the
// window, and that the next signed-out state was the user's own doing.
import { createStore } from "../prefs/store";

export interface SignInRequest {
  // The settings page asked for the screen.
  asked: boolean;
  // The user signed out from the settings page.
  userSignedOut: boolean;
}

const store = createStore<SignInRequest>({ asked: false, userSignedOut: false });

export const signInControl = {
  store,
  open: () => store.set((s) => ({ ...s, asked: true })),
  close: () => store.set((s) => ({ ...s, asked: false })),
  markUserSignOut: () => store.set((s) => ({ ...s, userSignedOut: true })),
};

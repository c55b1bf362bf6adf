// The signed-in account at the top of the settings page's left column.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { call, errorText, LOCAL } from "../bridge";
import { accountReader, initials, orgLinkReader, providerLabel, type AccountUser } from "../account/accountState";
import { signInControl } from "../account/signIn";
import { allowedPicture } from "../frame/addresses";
import { useModal } from "../frame/modal";
import { useMenuButton } from "../frame/menuKeys";
import { platform } from "../frame/platform";

function useAccount() {
  const reader = accountReader();
  return useSyncExternalStore(reader.subscribe, reader.get, reader.get);
}

// Whether this machine is linked to an organisation, read as the chip is.
function useOrgLinked(): boolean {
  const reader = orgLinkReader();
  return useSyncExternalStore(reader.subscribe, reader.get, reader.get).state === true;
}

// The sign-in providers' marks beside the menu's line; email when neither.
function ProviderIcons({ providers }: { providers: readonly string[] | undefined }) {
  const named = providerLabel(providers);
  const marks = named === "email" ? ["email"] : named.split(" and ").map((n) => n.toLowerCase());
  return (
    <span className="st-provider-icons" aria-hidden="true">
      {marks.map((m) => (
        <span key={m} className="st-provider-icon" data-provider={m}>
          {m === "github" ? "GH" : m === "google" ? "G" : "@"}
        </span>
      ))}
    </span>
  );
}

export function Avatar({ user, size = 28 }: { user: Pick<AccountUser, "name" | "image">; size?: number }) {
  const [failed, setFailed] = useState(false);
  const picture = allowedPicture(user.image);
  useEffect(() => setFailed(false), [picture]);
  if (picture && !failed) {
    return <img className="st-avatar" src={picture} alt="" width={size} height={size} referrerPolicy="no-referrer" onError={() => setFailed(true)} />;
  }
  return (
    <span className="st-avatar st-initials" aria-hidden="true" style={{ width: size, height: size }}>
      {initials(user.name)}
    </span>
  );
}

export function AccountChip() {
  const reading = useAccount();
  const linked = useOrgLinked();
  const menu = useMenuButton<HTMLDivElement, HTMLDivElement>();
  const [confirming, setConfirming] = useState(false);
  const user = reading.state?.user ?? null;
  if (!reading.state) return <div className="st-chip st-chip-empty" />;
  if (!user) {
    return (
      <button type="button" className="st-chip st-chip-signin" onClick={() => signInControl.open()}>
        <span className="st-chip-name">Sign in</span>
        <span className="st-chip-detail">Not signed in</span>
      </button>
    );
  }
  const signOut = () => {
    setConfirming(false);
    signInControl.markUserSignOut();
    call("account_sign_out", {}, LOCAL).catch((err) => console.error(`[account] ${errorText(err)}`));
  };
  return (
    <div ref={menu.box} className="st-chip-wrap">
      <button {...menu.toggle} type="button" className="st-chip">
        <Avatar user={user} />
        <span className="st-chip-text">
          <span className="st-chip-name">{user.name}</span>
          {user.email && <span className="st-chip-detail">{user.email}</span>}
        </span>
      </button>
      {menu.open && (
        <div ref={menu.menu} className="st-menu" role="menu">
          <div className="st-menu-note" role="none">
            <ProviderIcons providers={user.providers} />
            Signed in with {providerLabel(user.providers)}
          </div>
          <button
            type="button"
            role="menuitem"
            className="st-menu-item"
            onClick={() => {
              menu.close();
              setConfirming(true);
            }}
          >
            Sign out…
          </button>
        </div>
      )}
      {confirming && <SignOutDialog linked={linked} onCancel={() => setConfirming(false)} onSignOut={signOut} />}
    </div>
  );
}

function SignOutDialog({ linked, onCancel, onSignOut }: { linked: boolean; onCancel: () => void; onSignOut: () => void }) {
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer, true, onCancel);
  return (
    <div ref={layer} className="st-dialog-backdrop">
      <div className="st-dialog" role="alertdialog" aria-modal="true" aria-labelledby="st-signout-title">
        <h3 id="st-signout-title">Sign out of Nolm?</h3>
        <p>
          You can sign in again, or skip and keep using Nolm.
          {linked && ` This ${platform().machineWord} stays linked.`}
        </p>
        <div className="st-dialog-buttons">
          <button type="button" className="st-button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="st-button st-danger" onClick={onSignOut}>
            Sign out
          </button>
        </div>
      </div>
    </div>
  );
}

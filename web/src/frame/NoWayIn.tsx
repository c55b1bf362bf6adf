// The page at its bare address, in a tab that never had the token: it can
// reach no server, so it says how to get in instead of showing a window
// whose every call fails.
import { useState, type FormEvent } from "react";
import { tokenAddress } from "../bridge/page_mode";
import "./noWayIn.css";

export function NoWayIn() {
  const [token, setToken] = useState("");
  const open = (e: FormEvent) => {
    e.preventDefault();
    const given = token.trim();
    if (given) location.assign(tokenAddress(location.origin, given));
  };
  return (
    <main className="no-way-in" data-screen="no-token">
      <h1>This address has no token</h1>
      <p>
        Open the address that <code>scripts/start</code> printed: it ends in <code>?token=…</code>. Or paste the token from the server's{" "}
        <code>serve-token</code> file, in its data directory: <code>~/.nolm/serve-token</code>, or <code>serve-token</code> in the folder that{" "}
        <code>NOLM_HOME</code> names.
      </p>
      <form className="no-way-in-form" onSubmit={open}>
        <input type="password" aria-label="Token" placeholder="Token" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} autoFocus />
        <button type="submit" disabled={!token.trim()}>
          Open
        </button>
      </form>
    </main>
  );
}

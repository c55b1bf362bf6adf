// The composer's error line names a cause; once that cause is gone (the
// server answers again, a project is attached) the line goes with it.
export type ErrorCause = "link" | "folder" | null;

export function errorCause(error: string): ErrorCause {
  if (error.startsWith("could not reach nolm-serve") || error === "connection to nolm-serve closed") return "link";
  if (error === "Attach a project first.") return "folder";
  return null;
}

// Whether `error` outlived its cause: the link came back since it was shown,
// or the composer now has a folder to send in.
export function causeGone(error: string, now: { linkReopened: boolean; folder: boolean }): boolean {
  switch (errorCause(error)) {
    case "link":
      return now.linkReopened;
    case "folder":
      return now.folder;
    default:
      return false;
  }
}

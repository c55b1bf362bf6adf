/*
 * Builds a prompt by plain string work: it picks one of two notes by whether the tree is detached,
 * then splices it in after the prompt's first paragraph.
 */
#include "session_actions/pr_note.h"

namespace nolm::session_actions {

std::string pr_session_prompt(std::string_view prompt, std::string_view branch,
                              std::string_view remote, bool detached) {
  const std::string b(branch);
  const std::string r(remote);
  // For remote "origin" and branch "fix", the detached note gives `git push origin HEAD:fix`,
  // because a detached HEAD has no branch name to push.
  const std::string note =
      detached ? "Another task has " + b +
                     " checked out, so this tree is detached at its tip. Commit here and push "
                     "with `git push " +
                     r + " HEAD:" + b +
                     "` to update the pull request; do not open another. If the push is "
                     "refused, fetch and rebase onto " +
                     r + "/" + b + " first."
               : "This tree is on " + b +
                     ", the pull request's own branch. Push to it to update the pull request; "
                     "do not open another.";
  // Only the first blank line counts: "A\n\nB\n\nC" becomes A, note, B, C.
  const size_t blank = prompt.find("\n\n");
  // A one-paragraph prompt gets the note at its end.
  if (blank == std::string_view::npos) return std::string(prompt) + "\n\n" + note;
  return std::string(prompt.substr(0, blank)) + "\n\n" + note + "\n\n" +
         std::string(prompt.substr(blank + 2));
}

}  // namespace nolm::session_actions

#include "cli/secrets.h"

#include <utility>

#include "cli/output.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace {

namespace p = protocol;

std::string requested_text(const p::response::SecretRequested& answer) {
  const std::string& name = answer.name;
  if (answer.path) {
    const std::string& path = *answer.path;
    return name +
           " is saved on this machine and the user lets agents use it without asking, so no card "
           "went up. Its value is in " +
           path + ". Use it inside the command that needs it, like <command> < " + path + ", or " +
           name + "=\"$(cat " + path + ")\" <command>. Never print, echo or copy the value.";
  }
  if (answer.bot) {
    return "Asked the user for " + name +
           " in your bot's chat: your bot's machine keeps the secrets you use. End your turn now "
           "and say you're waiting on it. Their answer reaches you as a message: the path of a "
           "file here holding the value, or that they declined. Never ask for it in chat.";
  }
  return "Asked the user for " + name + " in a private card in this chat." +
         (answer.replaced ? " It replaces the card you posted for it before." : "") +
         " End your turn now and say you're waiting on it. Their answer reaches you as a message: "
         "the path of a file holding the value, or that they declined. Never ask for it in chat.";
}

}  // namespace

Result<void> run_secret_request(const SecretRequestArgs& args) {
  auto caller = default_session();
  if (!caller) {
    return std::unexpected(
        std::string("run this from inside a Nolm session: the card goes in its chat."));
  }
  auto answer = TRY(expect_answer<p::response::SecretRequested>(
      send_request(p::RequestSecret{*caller, args.name, args.label, args.reason, args.url})));
  out(requested_text(answer) + "\n");
  return {};
}

Result<void> run_secret_cancel(const std::string& name) {
  auto caller = default_session();
  if (!caller) {
    return std::unexpected(
        std::string("run this from inside a Nolm session: it takes back that chat's own card."));
  }
  auto answer = TRY(
      expect_answer<p::response::SecretCancelled>(send_request(p::CancelSecret{*caller, name})));
  if (answer.withdrawn) {
    out("Took back the card for " + answer.name +
        ". It is gone from the chat, and no answer will come for it.\n");
  } else {
    out("No card for " + answer.name +
        " is open in this chat: it was answered, declined or taken back already, or never asked "
        "here. Nothing changed.\n");
  }
  return {};
}

Result<void> run_secret_path(const std::string& name) {
  auto answer = TRY(expect_answer<p::response::SecretPath>(send_request(p::SecretPath{{name}})));
  out(answer.path + "\n");
  return {};
}

Result<void> run_secret_ls(bool json) {
  auto listed = TRY(expect_answer<p::response::Secrets>(send_request(p::ListSecrets{})));
  print_listing(listed.secrets, json, "No secrets saved on this machine.\n",
                [](const p::SecretSummary& s) {
                  return s.name + (s.always ? "  (used without asking)" : "") + "\n";
                });
  return {};
}

}  // namespace nolm::cli

/*
 * Declares the `secret` commands and carries out each as one protocol request whose answer is
 * turned into text on standard output. While the tree is built, the declare functions add a
 * command's arguments and return a Runner; the Runner reads them after parsing and calls the
 * matching run function. Request and cancel act on a chat's card and so need a calling session,
 * while path and ls work without one. What gets printed is names, file paths and guidance, not the
 * secret values.
 */
#include "cli/secrets.h"

#include <utility>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace {

namespace p = protocol;

// The text speaks to the agent that ran the command and tells it what to do next. A path is
// checked first, since then the value is ready and there is no answer to wait for; after that
// comes the bot's chat, then the card in this chat. For the name GITHUB_TOKEN and the path /tmp/t,
// the second suggestion reads GITHUB_TOKEN="$(cat /tmp/t)" <command>, which leaves the value
// itself out of what the agent writes.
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
  // `replaced` changes only this wording; the two cases above return without looking at it.
  return "Asked the user for " + name + " in a private card in this chat." +
         (answer.replaced ? " It replaces the card you posted for it before." : "") +
         " End your turn now and say you're waiting on it. Their answer reaches you as a message: "
         "the path of a file holding the value, or that they declined. Never ask for it in chat.";
}

}  // namespace

// The session is checked before anything is sent, so a run outside one fails without a request.
// Success means the request was answered, not that the user has supplied the secret.
Result<void> run_secret_request(const SecretRequestArgs& args) {
  auto caller = default_session();
  if (!caller) {
    return std::unexpected(
        std::string("run this from inside a Nolm session: the card goes in its chat."));
  }
  // The fields go in by position, with label before reason, while the Runner below fills
  // SecretRequestArgs with reason before label. Keep both orders in mind when adding a field.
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
  // Finding no open card is a success too, with exit status 0, so only the text tells the two
  // outcomes apart.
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

// Prints the bare path and a newline, with no words around it, so a shell can use it directly, as
// in $(nolm secret path NAME).
Result<void> run_secret_path(const std::string& name) {
  auto answer = TRY(expect_answer<p::response::SecretPath>(send_request(p::SecretPath{{name}})));
  out(answer.path + "\n");
  return {};
}

Result<void> run_secret_ls() {
  auto listed = TRY(expect_answer<p::response::Secrets>(send_request(p::ListSecrets{})));
  print_listing(listed.secrets, false, "No secrets saved on this machine.\n",
                [](const p::SecretSummary& s) {
                  // A secret marked `always` lists as "GITHUB_TOKEN  (used without asking)", any
                  // other as its name alone.
                  return s.name + (s.always ? "  (used without asking)" : "") + "\n";
                });
  return {};
}

namespace {

// Runs before the line is parsed, so the options have no values yet. The returned lambda copies
// the option pointers, which the app owns, and reads them when called; it must therefore run while
// the command tree still exists.
Runner declare_secret_request(CLI::App& app) {
  CLI::Option* name =
      option(app, "name", "What you call it, like GITHUB_TOKEN: letters, digits and _")
          ->type_name("NAME")
          ->required();
  CLI::Option* reason =
      option(app, "--reason", "Why you need it, in one sentence the user reads before pasting")
          ->type_name("REASON")
          ->required();
  CLI::Option* label =
      option(app, "--label", "The card's heading, where it should read better than the name")
          ->type_name("LABEL");
  CLI::Option* url =
      option(app, "--url", "Where the user makes or finds one, like a tokens settings page")
          ->type_name("URL");
  return [=] {
    // Name and reason are required, so they can be read directly. Label and url may be absent and
    // go through value_of.
    return run_secret_request(
        {name->as<std::string>(), reason->as<std::string>(), value_of(label), value_of(url)});
  };
}

// The about text of cancel and path names NAME already.
CLI::Option* secret_name(CLI::App& app) {
  // Being required, NAME has a value by the time a Runner reads it.
  return option(app, "name", "")->type_name("NAME")->required();
}

}  // namespace

// The parent must be added before its subcommands, because the tree looks it up by path to attach
// them. It has no declare function and becomes a group, so `nolm secret` alone prints its help and
// exits with 2.
void declare_secrets(Commands& commands) {
  commands.add({.path = "secret",
                .about = "Ask the user for a token or password privately, and find saved ones"});
  commands.add({.path = "secret request",
                .about = "Ask the user for a secret through a masked card in this chat, never in "
                         "chat itself. Returns at once: end your turn, and the answer reaches you "
                         "as a message naming the file the value was saved to",
                .declare = declare_secret_request});
  commands.add({.path = "secret cancel",
                .about = "Take back this chat's open card for NAME once you no longer need it, "
                         "as when you found another way in. The card closes everywhere and no "
                         "answer comes. Only this session's own cards",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* name = secret_name(app);
                  return [=] { return run_secret_cancel(name->as<std::string>()); };
                }});
  commands.add({.path = "secret path",
                .about = "Print the path of a saved secret agents may use without asking. Any "
                         "other saved one is asked for with `request`, which offers it in one "
                         "click",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* name = secret_name(app);
                  return [=] { return run_secret_path(name->as<std::string>()); };
                }});
  commands.add({.path = "secret ls",
                .about = "List the secrets saved on this machine, by name",
                .declare = [](CLI::App&) -> Runner { return [] { return run_secret_ls(); }; }});
}

}  // namespace nolm::cli

/*
 * Declares the `server assistant` commands and carries them out against the local endpoint. Each
 * run function gets the endpoint, sends one request with send_over_pipe and takes the expected
 * answer type out with expect_answer; TRY ends it at the first failure, before any result is
 * printed. Listing and revoking both receive a list of assistants and share print_assistants. The
 * declare lambdas only register options and return a runner, which reads them once parsing is
 * done.
 */
#include "cli/assistants.h"

#include <utility>

#include <CLI/CLI.hpp>

#include "base/log.h"
#include "cli/command.h"
#include "cli/helpers.h"
#include "cli/output.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace {

namespace p = protocol;

void print_assistants(const std::vector<p::AssistantSummary>& assistants) {
  if (assistants.empty()) {
    out("No assistants connected. Connect one: nolm server assistant add\n");
    return;
  }
  std::string lines;
  for (const auto& a : assistants) {
    // Keeps the day of an ISO-style stamp, the part before 'T'. Without a 'T', find gives npos and
    // substr keeps the whole text.
    const std::string day = a.last_used.substr(0, a.last_used.find('T'));
    // Names come from the assistants themselves; one stored before names
    // were cleaned must still not reach the terminal raw.
    lines += log_safe(a.id) + "  " + log_safe(a.name) + "  " + a.access + "  last used " +
             log_safe(day) + "\n";
  }
  out(lines);
}

}  // namespace

// The dim pieces go out as they are, to a terminal or not.
Result<void> run_assistant_add(bool read_only) {
  auto endpoint = TRY(local_endpoint());
  // Has to come before the request, which is what may take the minute; the user would otherwise
  // wait without a word.
  err_exact(std::string(kDim) +
            "Starting the public address if it is off. The first time takes about a minute." +
            std::string(kReset) + "\n");
  auto pairing = TRY(expect_answer<p::response::AssistantPairing>(
      send_over_pipe(endpoint, p::PairAssistant{read_only}), unexpected_answer));
  // Worded from the answer, not from the read_only argument, so the text tells what access was
  // really granted.
  const std::string access =
      pairing.read_only
          ? "Read-only: it can list and read sessions."
          : "Full access: it can start, message and stop sessions, and answer their questions.";
  // Whole minutes, rounded down: 600 seconds print as 10, 90 seconds as 1.
  out_exact("In Grok, Claude or ChatGPT, add a custom connector with this URL:\n\n   " +
            pairing.url + "\n\nWhen it asks you to sign in, enter this code:\n\n   " +
            pairing.code + "\n\n" + std::string(kDim) + "Good once, for " +
            std::to_string(pairing.expires_in_secs / 60) + " minutes. " + access +
            std::string(kReset) + "\n");
  return {};
}

Result<void> run_assistant_ls() {
  auto endpoint = TRY(local_endpoint());
  auto listed = TRY(expect_answer<p::response::Assistants>(
      send_over_pipe(endpoint, p::ListAssistants{}), unexpected_answer));
  print_assistants(listed.assistants);
  return {};
}

Result<void> run_assistant_revoke(const std::string& id) {
  auto endpoint = TRY(local_endpoint());
  // The answer to a revoke is the list of those left, so no second request is needed to show it.
  auto left = TRY(expect_answer<p::response::Assistants>(
      send_over_pipe(endpoint, p::RevokeAssistant{{id}}), unexpected_answer));
  err("Signed out.\n");
  print_assistants(left.assistants);
  return {};
}

void declare_assistants(Commands& commands) {
  commands.add({.path = "server assistant",
                .about = "Connect Grok, Claude or ChatGPT to this server over MCP, list the ones "
                         "connected, or sign one out",
                .hidden = true});
  commands.add({.path = "server assistant add",
                .about = "Print the MCP URL to add as a custom connector, and a one-time code its "
                         "sign-in asks for. Turns on the public address if it is off",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* read_only =
                      flag(app, "--read-only",
                           "Let it list and read sessions, never start, message or stop them");
                  // Captures the option pointer, not its count: at this point nothing has been
                  // parsed yet.
                  return [=] { return run_assistant_add(read_only->count() > 0); };
                }});
  commands.add({.path = "server assistant ls",
                .about = "List the assistants signed in to this server",
                .declare = [](CLI::App&) -> Runner { return [] { return run_assistant_ls(); }; }});
  commands.add({.path = "server assistant revoke",
                .about = "Sign an assistant out, by the id `ls` shows",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* id = option(app, "id", "")->type_name("ID")->required();
                  return [=] { return run_assistant_revoke(id->as<std::string>()); };
                }});
}

}  // namespace nolm::cli

/*
 * Turns the `share` command line into requests to the app and prints what comes back. The declare
 * functions register options and return a runner; once parsing is done, the runner gathers the
 * option values into a ShareArgs and hands it to run_share. That settles on one command and passes
 * it to share_port, for start and stop, or to share_ls. Public links go to standard output, while
 * failures travel back as the error text of the Result.
 */
#include "cli/shares.h"

#include <utility>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/project.h"
#include "cli/root.h"
#include "cli/wire.h"

namespace nolm::cli {

namespace p = protocol;

namespace {

// Start and stop differ only in the action they send. Stop is silent on success; start must still
// find the link in the answer.
Result<void> share_port(bool start, uint16_t port, const std::optional<std::string>& session) {
  auto id = session_or_default(session);
  if (!id) {
    return std::unexpected(
        std::string("which session? Pass --session <id>, or run this from inside a Nolm session."));
  }
  // The id is moved out here, so `id` must not be read after this point.
  p::Share request;
  request.session_id = std::move(*id);
  request.action =
      start ? p::ShareAction(p::share::Start{port}) : p::ShareAction(p::share::Stop{port});
  auto shared = TRY(expect_answer<p::response::Shared>(send_request(std::move(request))));
  if (!start) return {};
  // The answer carries a list of shares, so the link is picked by port. Starting 3000 when the
  // list holds 8080 and 3000 skips the first entry and prints only the URL of the second. An
  // answer without the port is an error even though the request itself succeeded.
  for (const auto& entry : shared.shares) {
    if (entry.port != port) continue;
    out(entry.url + "\n");
    return {};
  }
  return std::unexpected(std::string("the app shared nothing"));
}

Result<void> share_ls(const ShareLs& args) {
  p::ListShares request;
  request.all = args.all;
  request.project_path = resolve_project_path(args.project);
  request.parent_session_id = default_session();
  auto listed = TRY(expect_answer<p::response::Shared>(send_request(std::move(request))));
  print_listing(listed.shares, args.json, "Nothing shared.\n", [](const p::SharedPort& entry) {
    return entry.session_id + "  " + std::to_string(entry.port) + "  " + entry.url + "\n";
  });
  return {};
}

}  // namespace

// A subcommand wins over a bare port: with both set, the port is ignored.
Result<void> run_share(const ShareArgs& args) {
  ShareCommand command;
  if (args.command) {
    command = *args.command;
  } else if (args.port) {
    command = ShareStart{*args.port};
  } else {
    // This call must not return. `command` still holds its default here, a ShareStart for port 0,
    // and would be sent as such.
    raise_usage_error("name a verb: start, stop or ls");
  }
  if (auto* start = std::get_if<ShareStart>(&command)) {
    return share_port(true, start->port, args.session);
  }
  if (auto* stop = std::get_if<ShareStop>(&command))
    return share_port(false, stop->port, args.session);
  // ShareLs is the one alternative left after the two tests above, so this get finds it. A fourth
  // kind of command would need its own branch before this line.
  return share_ls(std::get<ShareLs>(command));
}

namespace {

// Given before the subcommand or after it.
CLI::Option* share_session(CLI::App& app) {
  return option(app, "--session",
                "The session whose dev servers these are. Defaults to the session running this "
                "command")
      ->type_name("SESSION");
}

// `share PORT`, the old spelling of `share start PORT`, with `start` and
// `stop` beside it.
Runner declare_share_port(CLI::App& app, bool bare, bool start) {
  CLI::Option* port = nullptr;
  if (bare) {
    port = option(app, "port", "`nolm share <port>`, the spelling before `share start`")
               ->type_name("PORT")
               ->check(CLI::Range(0, 65535))
               ->group("");
    app.footer("Anyone with a link can open it. Only the session's own dev servers can be shared.");
  } else {
    // The subcommands' PORT is bare: `share`'s own help says what it is.
    port = option(app, "port", "")->type_name("PORT")->required()->check(CLI::Range(0, 65535));
  }
  CLI::Option* session = share_session(app);
  // The parent's `--session` is looked up so that a value given before the subcommand counts too.
  // The lookup gives null when the parent has no such option yet, and the earlier value would then
  // be ignored.
  CLI::Option* outer = bare ? nullptr : app.get_parent()->get_option_no_throw("--session");
  // The lambda copies option pointers, not values: the values exist only after parsing, and the
  // CLI::App that owns the options must outlive the runner.
  return [=] {
    ShareArgs args;
    args.session = value_of(session);
    // The subcommand's own value wins: `share --session a start --session b 3000` uses b.
    if (!args.session && outer) args.session = value_of(outer);
    std::optional<uint16_t> given;
    // The Range check on the option keeps the number within 0 to 65535, so the narrowing cast
    // loses nothing.
    if (port->count() > 0) given = static_cast<uint16_t>(port->as<int>());
    if (bare) {
      args.port = given;
    } else if (start) {
      args.command = ShareStart{given.value_or(0)};
    } else {
      args.command = ShareStop{given.value_or(0)};
    }
    return run_share(args);
  };
}

Runner declare_share_ls(CLI::App& app) {
  CLI::Option* all = flag(app, "--all", "Every project, not just this one");
  CLI::Option* json = flag(app, "--json", kJsonHelp);
  CLI::Option* project = option(app, "--project",
                                "Repo to list. Defaults to the calling session's project, or the "
                                "git repo of the current directory")
                             ->type_name("PROJECT");
  share_session(app);
  return [=] {
    return run_share({.command = ShareLs{all->count() > 0, json->count() > 0, path_of(project)}});
  };
}

}  // namespace

void declare_shares(Commands& commands) {
  commands.add({.path = "share",
                .about = "Publish one of this session's dev servers as a public link, list the "
                         "live ones, or stop one",
                .own_words = true,
                .declare = [](CLI::App& app) { return declare_share_port(app, true, true); }});
  commands.add({.path = "share start",
                .about = "Publish a dev server and print its public link",
                .declare = [](CLI::App& app) { return declare_share_port(app, false, true); }});
  commands.add({.path = "share stop", .about = "Take a link down", .declare = [](CLI::App& app) {
                  return declare_share_port(app, false, false);
                }});
  commands.add({.path = "share ls",
                .about = "List live links: this project's, or every one with --all",
                .declare = declare_share_ls});
}

}  // namespace nolm::cli

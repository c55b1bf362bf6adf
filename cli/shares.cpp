#include "cli/shares.h"

#include <utility>

#include "cli/output.h"
#include "cli/project.h"
#include "cli/wire.h"

namespace nolm::cli {

namespace p = protocol;

Result<void> run_share_port(bool start, uint16_t port, const std::optional<std::string>& session) {
  auto id = session_or_default(session);
  if (!id) {
    return std::unexpected(
        std::string("which session? Pass --session <id>, or run this from inside a Nolm session."));
  }
  p::Share request;
  request.session_id = std::move(*id);
  request.action =
      start ? p::ShareAction(p::share::Start{port}) : p::ShareAction(p::share::Stop{port});
  auto shared = TRY(expect_answer<p::response::Shared>(send_request(std::move(request))));
  if (!start) return {};
  for (const auto& entry : shared.shares) {
    if (entry.port != port) continue;
    out(entry.url + "\n");
    return {};
  }
  return std::unexpected(std::string("the app shared nothing"));
}

Result<void> run_share_ls(const ShareLs& args) {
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

}  // namespace nolm::cli

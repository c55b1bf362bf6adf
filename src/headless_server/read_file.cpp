#include "headless_server/read_file.h"

#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "headless_server/file_route.h"

namespace nolm::server {

boost::asio::awaitable<Result<folders::FileView>> read_file(std::string path) {
  // Confined first, so only a video inside the served folders (by its
  // canonical path) ever joins what the file route serves.
  auto viewed = co_await folders::view_file(std::move(path));
  if (viewed) {
    if (auto* video = std::get_if<folders::view::Video>(&*viewed)) add_served_path(video->path);
  }
  co_return viewed;
}

void register_read_file() {
  static const dispatch::Row rows[] = {
      {"read_file", [](dispatch::PathArgs args) { return read_file(std::move(args.path)); }},
  };
  dispatch::install_rows(rows);
}

}  // namespace nolm::server

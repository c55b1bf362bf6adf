/*
 * Splits the arguments in one pass into settings, a log path and the rest, moving strings out of
 * its own copy of the list.
 */
#include "shared/serve_args.h"

namespace nolm::shared {

ServeArgs parse_serve_args(std::vector<std::string> args) {
  ServeArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string& arg = args[i];
    if (arg == "--env") {
      if (i + 1 == args.size()) break;
      std::string& pair = args[++i];
      auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string name = pair.substr(0, eq);
      if (name != "NOLM_HOME" && name != "NOLM_NO_ANALYTICS") continue;
      // Split at the first '=': "NOLM_HOME=/a=b" gives "/a=b".
      out.env.emplace_back(std::move(name), pair.substr(eq + 1));
      continue;
    }
    if (arg == "--log") {
      if (i + 1 == args.size()) {
        // A trailing "--log" also drops an earlier path.
        out.log_path.reset();
        break;
      }
      out.log_path = std::move(args[++i]);
      continue;
    }
    out.rest.push_back(std::move(arg));
  }
  return out;
}

}  // namespace nolm::shared

/*
 * Runs parse_serve_args over a table of argument lists and compares its three results: the
 * accepted environment pairs, the log path and the arguments left over. Arguments are read left to
 * right, and --log or --env takes the next one as its value whatever it looks like.
 */
#include "shared/serve_args.h"

#include <gtest/gtest.h>

namespace nolm::shared {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

TEST(ParseServeArgs, SplitsOptionsFromTheRest) {
  struct Case {
    const char* what;
    Args in;
    Env env;
    std::optional<std::string> log;
    Args rest;
  };
  // In the second row --log takes its path, the NOLM_HOME pair is kept, the PATH pair is dropped
  // without reaching rest, and "extra" is left over. A refused or malformed --env value vanishes
  // the same way, with no error. An empty {} in the log column means nullopt, which is also what a
  // trailing --log leaves behind.
  const Case cases[] = {
      {"nothing", {}, {}, std::nullopt, {}},
      {"log, allowed and refused env, a word",
       {"--log", "/tmp/n.log", "--env", "NOLM_HOME=/srv/nolm", "--env", "PATH=/usr/bin", "extra"},
       {{"NOLM_HOME", "/srv/nolm"}},
       "/tmp/n.log",
       {"extra"}},
      {"empty value", {"--env", "NOLM_NO_ANALYTICS="}, {{"NOLM_NO_ANALYTICS", ""}}, {}, {}},
      {"split at the first =", {"--env", "NOLM_HOME=a=b"}, {{"NOLM_HOME", "a=b"}}, {}, {}},
      {"pairs keep their order",
       {"--env", "NOLM_HOME=/a", "--env", "NOLM_NO_ANALYTICS=1", "--env", "NOLM_HOME=/b"},
       {{"NOLM_HOME", "/a"}, {"NOLM_NO_ANALYTICS", "1"}, {"NOLM_HOME", "/b"}},
       {},
       {}},
      {"name is case-sensitive", {"--env", "nolm_home=/a"}, {}, {}, {}},
      {"value without =", {"--env", "NOLM_HOME", "w"}, {}, {}, {"w"}},
      {"--env last ends the pass", {"w", "--env"}, {}, {}, {"w"}},
      {"later log replaces earlier", {"--log", "a", "--log", "b"}, {}, "b", {}},
      {"--log last clears the log", {"--log", "a", "w", "--log"}, {}, std::nullopt, {"w"}},
      {"--log takes an option as its value",
       {"--log", "--env", "NOLM_HOME=/a"},
       {},
       "--env",
       {"NOLM_HOME=/a"}},
      {"--env takes --log as its value and drops it", {"--env", "--log", "x"}, {}, {}, {"x"}},
      {"attached forms are ordinary arguments",
       {"--log=x", "--env=NOLM_HOME=/a", "--envx"},
       {},
       {},
       {"--log=x", "--env=NOLM_HOME=/a", "--envx"}},
  };
  for (const Case& c : cases) {
    ServeArgs got = parse_serve_args(c.in);
    EXPECT_EQ(got.env, c.env) << c.what;
    EXPECT_EQ(got.log_path, c.log) << c.what;
    EXPECT_EQ(got.rest, c.rest) << c.what;
  }
}

}  // namespace
}  // namespace nolm::shared

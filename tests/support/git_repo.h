#pragma once
// Real git repositories for tests: git run in a folder with a fixed author,
// and a coroutine run to its end from a test body.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/child_process.h"
#include "runtime/runtime.h"

namespace nolm::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

// git's standard output without its last line breaks; a failure fails the test.
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = runtime::run_capture(argv, runtime::Environment::current(), dir.string());
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error());
  std::string text = out ? out->stdout_text : std::string();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace nolm::testing

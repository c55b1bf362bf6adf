#pragma once
// Real git repositories for tests: git run in a folder with a fixed author,
// commits of small files, a bare repository on disk standing in for a
// remote, and a coroutine run to its end from a test body.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace nolm::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

// git's whole result, for tests that expect it to fail.
inline runtime::CapturedOutput git_result(const std::filesystem::path& dir,
                                          std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = runtime::run_capture(argv, runtime::Environment::current(), dir.string());
  EXPECT_TRUE(out) << out.error();
  return out ? *out : runtime::CapturedOutput{};
}

// git's standard output without its last line breaks; a failure fails the test.
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto out = git_result(dir, args);
  EXPECT_TRUE(out.status.success())
      << "git " << (args.empty() ? "" : args[0]) << ": " << out.stderr_text;
  std::string text = out.stdout_text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A new repository on "main" in `dir` (made when missing), without commits.
inline void init_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
}

// Writes the file and commits it; answers the new commit's id.
inline std::string commit_file(const std::filesystem::path& dir, const std::string& name,
                               const std::string& text) {
  std::filesystem::create_directories((dir / name).parent_path());
  write_file(dir / name, text);
  git_in(dir, {"add", "--", name});
  git_in(dir, {"commit", "-q", "-m", name});
  return git_in(dir, {"rev-parse", "HEAD"});
}

// A bare repository "origin.git" with one commit on "main" (made through a
// scratch clone), and the project cloned from it, so the project has an
// "origin" with a HEAD.
struct OriginAndClone {
  std::filesystem::path origin;
  std::filesystem::path project;
  std::filesystem::path scratch;  // a second clone, to push new commits to origin
};
inline OriginAndClone make_origin_and_clone(const std::filesystem::path& root) {
  OriginAndClone out{root / "origin.git", root / "project", root / "scratch"};
  std::filesystem::create_directories(out.origin);
  git_in(out.origin, {"init", "-q", "--bare", "-b", "main"});
  init_repo(out.scratch);
  commit_file(out.scratch, "README", "hello\n");
  git_in(out.scratch, {"remote", "add", "origin", out.origin.string()});
  git_in(out.scratch, {"push", "-q", "origin", "main"});
  git_in(root, {"clone", "-q", out.origin.string(), out.project.string()});
  return out;
}

}  // namespace nolm::testing

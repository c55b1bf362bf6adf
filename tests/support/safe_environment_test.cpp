// The test programs' own setenv, unsetenv and putenv (tests/runner/
// safe_environment.cpp): what they do, and that a thread reading the
// environment while another changes it never reads freed memory.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Both tests change the process-wide environment and check it twice over, through getenv and by
// walking environ directly. The first takes one name through set, replace and remove on a single
// thread; the second has four threads read the whole array while the main thread keeps changing
// it. Each removes the names it set.
extern char** environ;

namespace nolm::testing {
namespace {

int occurrences(const std::string& name) {
  // The '=' test keeps a longer name with the same beginning from being counted.
  int count = 0;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') ++count;
  return count;
}

TEST(SafeEnvironment, SetsReplacesKeepsAndRemovesAsTheCLibraryDoes) {
  const char* name = "NOLM_SAFE_ENV_CASE";
  ASSERT_EQ(::setenv(name, "one", 1), 0);
  EXPECT_STREQ(std::getenv(name), "one");
  ASSERT_EQ(::setenv(name, "two", 0), 0);
  EXPECT_STREQ(std::getenv(name), "one") << "kept without overwrite";
  ASSERT_EQ(::setenv(name, "three", 1), 0);
  EXPECT_STREQ(std::getenv(name), "three");
  EXPECT_EQ(occurrences(name), 1);
  // Static because POSIX putenv makes the caller's string itself part of the environment, so it
  // must outlive this call.
  static char entry[] = "NOLM_SAFE_ENV_CASE=four";
  ASSERT_EQ(::putenv(entry), 0);
  EXPECT_STREQ(std::getenv(name), "four");
  EXPECT_EQ(occurrences(name), 1);
  ASSERT_EQ(::unsetenv(name), 0);
  EXPECT_EQ(std::getenv(name), nullptr);
  EXPECT_EQ(occurrences(name), 0);
  EXPECT_NE(std::getenv("PATH"), nullptr) << "the others stay";
  for (const char* bad : {"", "A=B"}) {
    errno = 0;
    EXPECT_EQ(::setenv(bad, "x", 1), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    EXPECT_EQ(::unsetenv(bad), -1) << bad;
  }
}

// The C library's setenv frees the array a reader walks when it grows it.
TEST(SafeEnvironment, ReadersBesideChangesSeeOnlyWholeEnvironments) {
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const char* path = std::getenv("PATH");
        if (!path || !*path) ADD_FAILURE() << "PATH went missing";
        std::size_t total = 0;
        for (char** e = environ; e && *e; ++e) total += std::strlen(*e);
        if (total == 0) ADD_FAILURE() << "an empty environment";
        reads.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 20000; ++round) {
    // The 64 names come round again, so rounds both add and replace: round 0 sets and removes name
    // 0, round 64 sets it and leaves it, round 192 removes it again.
    const std::string name = "NOLM_SAFE_ENV_" + std::to_string(round % 64);
    ::setenv(name.c_str(), std::to_string(round).c_str(), 1);
    if (round % 3 == 0) ::unsetenv(name.c_str());
  }
  // Readers loop until this is set, so it must come before the joins.
  done = true;
  for (auto& reader : readers) reader.join();
  for (int i = 0; i < 64; ++i) ::unsetenv(("NOLM_SAFE_ENV_" + std::to_string(i)).c_str());
  // Without a single completed read, the checks in the readers would have proved nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace nolm::testing

// The interner hands out one copy per text; a report key is first once.
#include "base/process_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nolm {
namespace {

TEST(InternText, EqualTextsMadeApartGiveOneCopyAndTheSetGrowsOnce) {
  // The set is shared by the process and may already hold texts, so growth is measured from here.
  const std::size_t before = interned_count();
  // Built in two pieces so that a and b are separate strings, and equal addresses below can only
  // come from the interner.
  std::string a = "claude_";
  a += "code-intern-test";
  const std::string b = "claude_code-intern-test";
  const std::string& first = intern_text(a);
  const std::string& second = intern_text(b);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first, b);
  EXPECT_EQ(interned_count(), before + 1);
  EXPECT_NE(&intern_text("other-intern-test"), &first);
  EXPECT_EQ(interned_count(), before + 2);
}

TEST(InternText, ThreadsAtOnceAgreeOnTheCopy) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each thread writes only its own
  // element.
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] {
      // The last round is i = 999, and 999 % 50 is 49, so each thread ends holding the address for
      // shared-49.
      for (int i = 0; i < 1000; ++i) seen[t] = &intern_text("shared-" + std::to_string(i % 50));
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(FirstReport, TrueOnceForEachKey) {
  forget_reports_for_tests();
  EXPECT_TRUE(first_report("claude_code/stdout"));
  EXPECT_FALSE(first_report("claude_code/stdout"));
  EXPECT_TRUE(first_report("codex/stdout"));
  EXPECT_FALSE(first_report("codex/stdout"));
  forget_reports_for_tests();
  EXPECT_TRUE(first_report("claude_code/stdout"));
}

}  // namespace
}  // namespace nolm

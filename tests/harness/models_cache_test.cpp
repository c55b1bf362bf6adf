/*
 * Checks how long a stored model list answers lookups, what forgetting and clearing take away, and
 * what the built-in lists and a row's JSON look like. The timing tests move a clock variable that
 * the cache reads, so hours pass without waiting. The process-wide caches outlive a single test,
 * so the test that fills them also empties them.
 */
#include "harness/harness.h"

#include <gtest/gtest.h>

namespace nolm::harness {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<ModelOption>;

// A cache whose clock the test moves.
struct ClockedCache {
  // The clock function captures this, so the struct has to stay where it was built: the cache in a
  // copy would go on reading the clock of the first object.
  explicit ClockedCache(std::optional<std::chrono::steady_clock::duration> freshness)
      : cache(freshness, [this] { return now; }) {}
  // Declared before the cache so that it is already set if the cache reads the clock while being
  // constructed.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  ModelsCache cache;
};

const Rows kRows = {ModelOption{.id = "a", .label = "A", .provider = "p"},
                    ModelOption{.id = "b", .label = "B"}};

TEST(ModelsCache, AListIsFreshForStrictlyLessThanItsPeriod) {
  struct Case {
    std::chrono::milliseconds age;
    bool fresh;
  };
  // With a period of 120 s, an age of 119,999 ms is the last one tried that is fresh, and exactly
  // 120 s is stale.
  const Case cases[] = {{0ms, true}, {119s, true}, {119999ms, true}, {120s, false}, {3h, false}};
  for (const auto& c : cases) {
    ClockedCache clocked(120s);
    clocked.cache.cache_models("k", kRows);
    clocked.now += c.age;
    auto found = clocked.cache.cached_models("k");
    EXPECT_EQ(found.has_value(), c.fresh) << c.age.count() << "ms";
    if (c.fresh) {
      EXPECT_EQ(*found, kRows);
    }
  }

  // A stale entry stays stored: storing again restarts its period.
  ClockedCache clocked(120s);
  clocked.cache.cache_models("k", kRows);
  clocked.now += 200s;
  EXPECT_EQ(clocked.cache.cached_models("k"), std::nullopt);
  // Stored at 200 s and looked up at 319 s, this list is 119 s old and fresh. Counted from the
  // first store it would be long stale.
  clocked.cache.cache_models("k", {});
  clocked.now += 119s;
  EXPECT_EQ(clocked.cache.cached_models("k"), Rows{}) << "an empty list is a list like any other";
}

TEST(ModelsCache, WithoutAPeriodOnlyForgettingEndsAList) {
  ClockedCache clocked(std::nullopt);
  clocked.cache.cache_models("", kRows);
  clocked.cache.cache_models("other", kRows);
  clocked.now += 72h;
  EXPECT_EQ(clocked.cache.cached_models(""), kRows) << "the empty key is a key like any other";
  clocked.cache.forget_models("");
  // Forgetting a key that was never stored does nothing; the other list is still found below.
  clocked.cache.forget_models("never-stored");
  EXPECT_EQ(clocked.cache.cached_models(""), std::nullopt);
  EXPECT_EQ(clocked.cache.cached_models("other"), kRows);
  clocked.cache.clear_models_cache();
  EXPECT_EQ(clocked.cache.cached_models("other"), std::nullopt);
}

TEST(ModelsCache, ALookupIsTheCallersOwnCopy) {
  ClockedCache clocked(std::nullopt);
  clocked.cache.cache_models("k", kRows);
  auto copy = clocked.cache.cached_models("k");
  // Changes both a row and the length of the result, so sharing either the rows or the list with
  // the cache would show in the next lookup.
  copy->front().label = "changed";
  copy->pop_back();
  EXPECT_EQ(clocked.cache.cached_models("k"), kRows);
}

TEST(ModelsCache, TheProcessWideInstances) {
  pi_models_cache().cache_models("", kRows);
  fx_models_cache().cache_models("vercel", kRows);
  codex_models_cache().cache_models("", kRows);
  pi_models_cache().clear_models_cache();
  EXPECT_EQ(pi_models_cache().cached_models(""), std::nullopt);
  EXPECT_EQ(fx_models_cache().cached_models("vercel"), kRows) << "each harness has its own";
  EXPECT_EQ(codex_models_cache().cached_models(""), kRows);
  // The accessor returns the same object on each call, which is why a list stored through one call
  // is found through another.
  EXPECT_EQ(&pi_models_cache(), &pi_models_cache());
  fx_models_cache().clear_models_cache();
  codex_models_cache().clear_models_cache();
}

TEST(ModelsCache, BuiltInLists) {
  for (auto kind : {HarnessKind::Kind::Pi, HarnessKind::Kind::Grok, HarnessKind::Kind::OpenCode,
                    HarnessKind::Kind::Fx}) {
    EXPECT_EQ(builtin_models(kind), Rows{}) << HarnessKind(kind).id();
  }
  // An id that names no built-in agent gives an empty list, not an error.
  EXPECT_EQ(builtin_models(HarnessKind::from_id("my-agent")), Rows{});
  for (auto kind : {HarnessKind::Kind::ClaudeCode, HarnessKind::Kind::Codex}) {
    Rows first = builtin_models(kind);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(builtin_models(kind), first) << "the same list on every call";
  }
  EXPECT_EQ(builtin_models(HarnessKind::Kind::ClaudeCode), claude_default_models());
  EXPECT_EQ(builtin_models(HarnessKind::Kind::Codex), codex_builtin_models());
  // The comparison respects case: only the lower-case word becomes an empty id, while "Unknown"
  // passes through as it is.
  EXPECT_EQ(model_row_id("unknown"), "");
  EXPECT_EQ(model_row_id("Unknown"), "Unknown");
}

TEST(ModelsCache, TheRowAsTheInterfaceReadsIt) {
  ModelOption row{.id = "m", .label = "M", .efforts = {Effort::Low, Effort::Ultra}, .arg = "m-1"};
  // Compares the whole text, so a renamed, reordered or dropped field fails. An unset default
  // effort is written as null, not left out.
  EXPECT_EQ(json::to_string(row),
            R"({"id":"m","label":"M","efforts":["low","ultra"],"defaultEffort":null,"arg":"m-1",)"
            R"("provider":"","acceptsImages":false,"secondary":false,"supportsFast":false})");
  row.default_effort = Effort::Xhigh;
  EXPECT_NE(json::to_string(row).find(R"("defaultEffort":"xhigh")"), std::string::npos);
}

}  // namespace
}  // namespace nolm::harness

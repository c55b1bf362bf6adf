#include "runtime/robin_hood_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace nolm::runtime {
namespace {

// Random inserts, finds and takes, checked against a std::map after every
// step: ids that share a home (numbers a power of two apart, so that all
// land in one place of a small table), runs of neighbours that a removal
// shifts back, growth, and text ids. Values are move-only, so a value left
// behind or moved twice shows.
TEST(RobinHoodMap, EveryIdFindsItsOwnValueWhileOthersComeAndGo) {
  auto run = [](auto make_id) {
    using Id = decltype(make_id(0));
    RobinHoodMap<Id, std::unique_ptr<uint64_t>> map;
    std::map<Id, uint64_t> model;
    std::mt19937 random(11);
    uint64_t made = 0;
    auto check_all = [&](int step) {
      for (const auto& [id, value] : model) {
        const auto* found = map.find(id);
        ASSERT_TRUE(found && *found) << step;
        ASSERT_EQ(**found, value) << step;
      }
    };
    for (int step = 0; step < 20000; ++step) {
      const auto pick = random() % 10;
      if (pick < 5 || model.empty()) {
        const uint64_t n = made++;
        const Id id = make_id(n);
        auto [place, inserted] = map.insert(id);
        ASSERT_TRUE(inserted) << step;
        ASSERT_FALSE(*place) << step << ": a new place holds a value";
        *place = std::make_unique<uint64_t>(n);
        model.emplace(id, n);
        // Inserting an id again finds the value it has.
        auto [again, inserted_again] = map.insert(id);
        ASSERT_FALSE(inserted_again) << step;
        ASSERT_EQ(**again, n) << step;
      } else {
        auto it = std::next(model.begin(), random() % model.size());
        const Id id = it->first;
        auto taken = map.take(id);
        ASSERT_TRUE(taken) << step;
        ASSERT_EQ(*taken, it->second) << step;
        model.erase(it);
        ASSERT_EQ(map.find(id), nullptr) << step;
        ASSERT_FALSE(map.take(id)) << step << ": taken twice";
      }
      ASSERT_EQ(map.size(), model.size()) << step;
      if (step % 1000 == 0) check_all(step);
    }
    check_all(-1);
    RobinHoodMap<Id, std::unique_ptr<uint64_t>> other;
    other.swap(map);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(model.begin()->first), nullptr);
    EXPECT_EQ(other.size(), model.size());
  };
  for (uint64_t stride : {uint64_t{1}, uint64_t{16}, uint64_t{4096}}) {
    SCOPED_TRACE("numbers " + std::to_string(stride) + " apart");
    run([stride](uint64_t n) { return (n + 1) * stride; });
  }
  SCOPED_TRACE("texts");
  run([](uint64_t n) { return "d" + std::to_string(n + 1); });
}

TEST(RobinHoodMap, AnEmptyMapFindsAndTakesNothing) {
  RobinHoodMap<uint64_t, std::string> map;
  EXPECT_EQ(map.find(1), nullptr);
  EXPECT_EQ(map.take(1), "");
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace nolm::runtime

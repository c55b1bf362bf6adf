// pi's models and their thinking levels: the row and levels readers, and
// the listing against a scripted stand-in for pi on PATH (how many times pi
// starts, what it is asked, what is logged).
#include "harness/pi/models.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/binpath.h"
#include "harness/pi_models.h"
#include "runtime/runtime.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::pi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each row is parsed from JSON text and the result compared whole, so a field that entry() leaves
// alone must still hold its default. A row needs a string id and a string provider, or the reader
// gives nullopt. The other members are lenient: with "name":7 the label falls back to the id, as
// it does with no name at all.
TEST(PiModelRows, RowTable) {
  struct Case {
    const char* what;
    const char* row;
    // Empty when the row must be refused.
    std::optional<ModelOption> model;
  };
  // The expected id and arg differ on purpose: provider "p" and row id "m1" give the id "p/m1",
  // while arg stays the bare "m1".
  auto entry = [](std::string id, std::string label, std::string arg, std::string provider,
                  bool images) {
    ModelOption m;
    m.id = std::move(id);
    m.label = std::move(label);
    m.arg = std::move(arg);
    m.provider = std::move(provider);
    m.accepts_images = images;
    return m;
  };
  // Images are refused only when "input" is an array without "image". A row with no "input", or
  // with a plain string there, counts as accepting them.
  const std::vector<Case> cases = {
      {"named, text only", R"({"id":"m1","provider":"p","name":"Model One","input":["text"]})",
       entry("p/m1", "Model One", "m1", "p", false)},
      {"no name: the bare id", R"({"id":"m2","provider":"p"})",
       entry("p/m2", "m2", "m2", "p", true)},
      {"images", R"({"id":"m3","provider":"p","input":["text","image"]})",
       entry("p/m3", "m3", "m3", "p", true)},
      {"input not an array", R"({"id":"m4","provider":"p","input":"text","name":7})",
       entry("p/m4", "m4", "m4", "p", true)},
      {"no provider", R"({"id":"m5"})", std::nullopt},
      {"id not a string", R"({"id":5,"provider":"p"})", std::nullopt},
      {"not an object", R"("m6")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pi_model_from_row(json::parse(c.row), {}), c.model) << c.what;
  }
  // The levels come from the caller, not from the row, and keep the order given. No default effort
  // is picked from them.
  auto with_levels =
      pi_model_from_row(json::parse(R"({"id":"x","provider":"p"})"), {Effort::High, Effort::Low});
  ASSERT_TRUE(with_levels);
  EXPECT_EQ(with_levels->efforts, (std::vector<Effort>{Effort::High, Effort::Low}));
  EXPECT_EQ(with_levels->default_effort, std::nullopt);
  EXPECT_FALSE(with_levels->secondary);
  EXPECT_FALSE(with_levels->supports_fast);
}

// Level names match exactly, so "High" is dropped although "high" is read, and so are "off",
// "minimal" and the number 3. What remains keeps its order. A "levels" that is no array, a missing
// one and null data all give an empty list instead of an error.
TEST(PiModelRows, ThinkingLevelsTable) {
  struct Case {
    const char* data;
    std::vector<Effort> efforts;
  };
  const std::vector<Case> cases = {
      {R"({"levels":["minimal","high",3,"low"]})", {Effort::High, Effort::Low}},
      {R"({"levels":["off","medium","xhigh","max","ultra","High"]})",
       {Effort::Medium, Effort::Xhigh, Effort::Max, Effort::Ultra}},
      {R"({"levels":"high"})", {}},
      {R"({})", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thinking_levels_of(json::parse(c.data)), c.efforts) << c.data;
  }
}

// A stand-in for pi in its RPC mode: one line per start in `starts`, every
// command in `asked`; model "b" refuses its levels, model "bare" gets pi
// 0.73's answer to a command it does not know (no id).
constexpr const char* kFakePi = R"(#!/usr/bin/env python3
import json, os, sys
dir = os.path.dirname(os.path.abspath(__file__))
open(os.path.join(dir, "starts"), "a").write(" ".join(sys.argv[1:]) + "\n")
fail = os.path.exists(os.path.join(dir, "fail"))
current = None
def out(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    c = json.loads(line)
    t, i = c["type"], c.get("id")
    open(os.path.join(dir, "asked"), "a").write(line)
    if t == "get_available_models":
        if fail:
            out({"type": "response", "id": i, "command": t, "success": False, "error": "no models"})
            continue
        out({"type": "response", "id": i, "command": t, "success": True, "data": {"models": [
            {"id": "a", "provider": "p", "name": "Model A", "input": ["text"]},
            {"id": "lost"},
            {"id": "b", "provider": "p"},
            {"id": "bare", "provider": "q", "input": ["image"]}]}})
    elif t == "set_model":
        current = c["modelId"]
        out({"type": "response", "id": i, "command": t, "success": True})
    elif t == "get_available_thinking_levels" and current == "b":
        out({"type": "response", "id": i, "command": t, "success": False, "error": "no levels here"})
    elif t == "get_available_thinking_levels" and current == "a":
        out({"type": "response", "id": i, "command": t, "success": True,
             "data": {"levels": ["off", "high", 3, "low"]}})
    else:
        out({"type": "response", "command": t, "success": False, "error": "Unknown command: " + t})
)";

// Puts the scripted pi first on PATH for each test and drops what the harness remembers both
// before and after, so that no test sees another's models or program path.
class PiModelsListingTest : public ::testing::Test {
 protected:
  PiModelsListingTest()
      : path_("PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str()) {
    // The script finds its own folder through __file__, so `starts`, `asked` and the `fail` switch
    // all live in bin_ beside it.
    testing::write_file(bin_ / "pi", kFakePi);
    ::chmod((bin_ / "pi").c_str(), 0755);
    harness::reset_lookups_for_tests();
    harness::forget_pi_models();
    use_pi_models_listing();
  }
  // The body runs before the members go, so the remembered models and path are dropped while the
  // temporary folder still exists.
  ~PiModelsListingTest() override {
    harness::forget_pi_models();
    harness::reset_lookups_for_tests();
  }

  // The script appends one line per start and nothing truncates the file, so the count runs over
  // the whole test.
  size_t starts() const {
    auto text = testing::read_file(bin_ / "starts");
    return static_cast<size_t>(std::ranges::count(text, '\n'));
  }

  // Must stay declared before path_: members are built in this order, and path_ is made from
  // bin_'s path. Destruction runs the other way round, path_ first.
  testing::TempDir bin_;
  testing::ScopedEnv path_;
};

TEST_F(PiModelsListingTest, ModelByModelWithTheirLevels) {
  ::testing::internal::CaptureStderr();
  auto listed = runtime::block_on(list_pi_models());
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed) << listed.error();
  // Stops the test here on a wrong count, since the lines below index up to 2.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "p/a");
  EXPECT_EQ((*listed)[0].label, "Model A");
  EXPECT_EQ((*listed)[0].efforts, (std::vector<Effort>{Effort::High, Effort::Low}));
  EXPECT_FALSE((*listed)[0].accepts_images);
  EXPECT_EQ((*listed)[1].id, "p/b");
  EXPECT_TRUE((*listed)[1].efforts.empty());
  EXPECT_EQ((*listed)[2].id, "q/bare");
  EXPECT_TRUE((*listed)[2].efforts.empty());
  EXPECT_TRUE((*listed)[2].accepts_images);
  EXPECT_NE(logged.find("[pi models] no thinking levels for a row: row has no provider"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[pi models] no thinking levels for a row: "
                        "get_available_thinking_levels failed: no levels here"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("get_available_thinking_levels failed: Unknown command: "
                        "get_available_thinking_levels"),
            std::string::npos)
      << "pi 0.73's refusal without an id fails the command at once: " << logged;
  // Comparing the whole file proves both the arguments and that one process served the list and
  // the levels of every model.
  EXPECT_EQ(testing::read_file(bin_ / "starts"), "--mode rpc --no-session\n");
  // One model at a time on the one-off pi; the row without a provider is never asked.
  auto asked = testing::read_file(bin_ / "asked");
  // `asked` holds only what was sent to pi, so the row's id in pi's own answer cannot show up
  // here.
  EXPECT_EQ(asked.find("\"lost\""), std::string::npos);
  // The text relies on nlohmann::json writing object keys in sorted order without spaces. An "id"
  // key sorts before "modelId" and so falls outside the matched piece.
  EXPECT_NE(asked.find(R"("modelId":"a","provider":"p","type":"set_model")"), std::string::npos)
      << asked;
}

// Follows the start count through the test: 1 while the list is kept, 2 after forgetting it, 3 for
// the failed listing, 4 for the one after that.
TEST_F(PiModelsListingTest, CachedAfterSuccessNotAfterFailure) {
  EXPECT_EQ(runtime::block_on(harness::pi_models()).size(), 3u);
  EXPECT_EQ(runtime::block_on(harness::pi_models()).size(), 3u);
  EXPECT_EQ(starts(), 1u) << "kept for 120 seconds";
  // A lookup by id is answered from the kept list, as the count two checks further down shows.
  auto found = runtime::block_on(harness::pi_model("p/b"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->arg, "b");
  EXPECT_EQ(runtime::block_on(harness::pi_model("b")), std::nullopt) << "ids carry the provider";
  EXPECT_EQ(runtime::block_on(harness::pi_model("")), std::nullopt);
  EXPECT_EQ(starts(), 1u);
  harness::forget_pi_models();
  EXPECT_EQ(runtime::block_on(harness::pi_models()).size(), 3u);
  EXPECT_EQ(starts(), 2u) << "asked again once forgotten";

  harness::forget_pi_models();
  // The script looks for this file once, as it starts, so it must exist before the next pi is
  // launched. Its content doesn't matter.
  testing::write_file(bin_ / "fail", "");
  ::testing::internal::CaptureStderr();
  // The caller of pi_models() gets an empty list on failure; the reason appears only in the log.
  EXPECT_TRUE(runtime::block_on(harness::pi_models()).empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[pi models] get_available_models failed: no models"),
            std::string::npos);
  EXPECT_EQ(starts(), 3u);
  // No forget_pi_models() follows, so the fourth start can only come from the failure not having
  // been kept.
  fs::remove(bin_ / "fail");
  EXPECT_EQ(runtime::block_on(harness::pi_models()).size(), 3u);
  EXPECT_EQ(starts(), 4u) << "a failed listing is not kept";
}

TEST_F(PiModelsListingTest, APiThatCannotStartListsNothing) {
  fs::remove(bin_ / "pi");
  // Nor a pi of this machine's where the lookup also looks.
  nolm::testing::NoAgentsInstalled none;
  // The fixture's PATH still ends with the machine's own folders; this one holds nothing but the
  // folder pi was just removed from.
  testing::ScopedEnv no_path("PATH", bin_.path().c_str());
  // Looks pi up afresh under the new PATH.
  harness::reset_lookups_for_tests();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(runtime::block_on(harness::pi_models()).empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[pi models] couldn't start pi to ask for its models"),
            std::string::npos);
}

}  // namespace
}  // namespace nolm::pi

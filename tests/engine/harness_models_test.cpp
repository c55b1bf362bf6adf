/*
 * Checks how a harness and a model id turn into a model record, an error text or a short key. The
 * fixture fills the pi, fx and Grok list caches and points HOME at a temporary folder, so expected
 * labels come from those rows or from the engine's own tables. Its table tests go through resolve,
 * which blocks on the asynchronous resolver and has three outcomes: an error, a success without a
 * record, or a record. The two ModelKeys tests use no fixture and call the key and entry lookups
 * directly.
 */
#include <gtest/gtest.h>

#include "engine/harness_models.h"
#include "harness/harness.h"
#include "runtime/runtime.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::engine {
namespace {

using records::HarnessKind;
using Kind = HarnessKind::Kind;

// The outer Result carries a refusal and the inner optional says whether a record was found, so
// callers must test both before they read a model.
Result<std::optional<Model>> resolve(HarnessKind harness, std::string id) {
  return runtime::block_on(resolve_model(std::move(harness), std::move(id)));
}

class HarnessModelsTest : public ::testing::Test {
 protected:
  // pi's and grok's lists from their caches, so neither program is started.
  HarnessModelsTest() {
    // The label differs from the id on purpose: an id that no list knows can come back as a record
    // labelled with the id itself, so seeing "Qwen" proves that this row was used.
    Model row;
    row.id = "local/qwen";
    row.label = "Qwen";
    row.arg = "local/qwen";
    row.provider = "local";
    harness::pi_models_cache().cache_models("", {row});
    Model grok;
    grok.id = "grok-listed";
    grok.label = "Grok Listed";
    grok.arg = "grok-listed";
    harness::grok_models_cache().cache_models("", {grok});
    // fx's list under no selected provider (the test's home selects none).
    Model fx;
    fx.id = "fx-listed";
    fx.label = "Fx Listed";
    fx.arg = "fx-listed";
    harness::fx_models_cache().cache_models("", {fx});
  }
  // The caches are reached through free functions and not held by the fixture, so they are cleared
  // here lest these rows answer a later test in the same process.
  ~HarnessModelsTest() override {
    harness::pi_models_cache().clear_models_cache();
    harness::fx_models_cache().clear_models_cache();
    harness::grok_models_cache().clear_models_cache();
  }
  // Must stay above env_: members are initialised in the order of their declaration, and env_
  // reads home_.path(). Destruction runs the other way round, so env_ goes before the folder does.
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_{"HOME", home_.path().c_str()};
  // OpenCode's ids are asked of the program when one is found: none is.
  nolm::testing::NoAgentsInstalled none_;
};

TEST_F(HarnessModelsTest, ResolvesEachHarnessOwnIds) {
  struct Case {
    HarnessKind harness;
    std::string id;
    std::optional<std::string> label;  // none: resolves to no record
  };
  // Unlisted ids differ by harness. Claude Code's claude-sonnet-9 becomes a record labelled with
  // its own id, while pi's unlisted-model is a success with an empty optional, not an error.
  const Case cases[] = {
      {Kind::ClaudeCode, "opus", "Opus 5.5"},
      {Kind::ClaudeCode, "claude-sonnet-9", "claude-sonnet-9"},
      {Kind::Codex, "gpt-6.2-sol", "6.2 Sol"},
      {Kind::Codex, "", std::nullopt},
      {Kind::OpenCode, "", std::nullopt},
      {Kind::Pi, "local/qwen", "Qwen"},
      {Kind::Pi, "unlisted-model", std::nullopt},
      {Kind::Fx, "gpt-6-sol", std::nullopt},  // a preset whose arg is its id
      {Kind::Fx, "fx-listed", "Fx Listed"},
      {Kind::Grok, "grok-listed", "Grok Listed"},
      {Kind::Grok, "grok-9", "grok-9"},  // an id no table knows: a custom entry
      {Kind::Grok, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness.id()) + " " + c.id);
    auto got = resolve(c.harness, c.id);
    ASSERT_TRUE(got) << got.error();
    // Comparing presence first, and stopping on a mismatch, is what makes the dereference below
    // valid: a case with a label has a record by then.
    ASSERT_EQ(got->has_value(), c.label.has_value());
    if (c.label) {
      EXPECT_EQ((*got)->label, *c.label);
    }
  }
}

TEST_F(HarnessModelsTest, RefusesIdsOfAnotherHarness) {
  struct Case {
    HarnessKind harness;
    std::string id;
    std::string error;
  };
  // The error depends on whether any table knows the id. For the harness "future", opus is known
  // and named by its label, "Opus 5.5 is not a future model", while mystery is "unknown model
  // mystery". Texts are compared whole, so the empty id leaves a trailing space.
  const Case cases[] = {
      {Kind::ClaudeCode, "", "unknown model "},
      {Kind::ClaudeCode, "gpt-6.2-sol", "6.2 Sol is not a Claude Code model"},
      {Kind::ClaudeCode, "claude-x/y", "unknown model claude-x/y"},
      {Kind::Codex, "opus", "opus is not a Codex model"},
      {Kind::Pi, "opus", "opus is not a pi model"},
      {Kind::Pi, "gpt56_sol", "gpt56_sol is not a pi model"},
      {Kind::Fx, "gpt6_astra", "gpt6_astra is not a fx model"},
      {Kind::OpenCode, "sonnet", "sonnet is not a OpenCode model"},
      {HarnessKind::from_id("future"), "opus", "Opus 5.5 is not a future model"},
      {HarnessKind::from_id("future"), "gpt-6-luna", "6 Luna is not a future model"},
      {HarnessKind::from_id("future"), "mystery", "unknown model mystery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness.id()) + " " + c.id);
    auto got = resolve(c.harness, c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

// The id is split at its first slash: acme/big-model/v2 gives provider "acme" and label
// "big-model/v2", while arg keeps the whole id. Without a slash the provider is empty and the
// label is the id.
TEST_F(HarnessModelsTest, UnlistedOpenCodeIdBecomesItsOwnRecord) {
  auto got = resolve(Kind::OpenCode, "acme/big-model/v2");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->provider, "acme");
  EXPECT_EQ((*got)->label, "big-model/v2");
  EXPECT_EQ((*got)->arg, "acme/big-model/v2");
  EXPECT_TRUE((*got)->efforts.empty());
  EXPECT_FALSE((*got)->default_effort);
  EXPECT_TRUE((*got)->accepts_images);
  EXPECT_FALSE((*got)->supports_fast);

  auto bare = resolve(Kind::OpenCode, "plain");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->provider, "");
  EXPECT_EQ((*bare)->label, "plain");
}

TEST_F(HarnessModelsTest, ClaudeLookupFallsBackToCodexPresets) {
  // A record from lookup_model does not mean that the harness accepts the id: the same pair,
  // gpt-6-luna and Claude Code, is found here and yet denied by harness_knows_model below.
  auto preset = runtime::block_on(lookup_model(Kind::ClaudeCode, "gpt-6-luna"));
  ASSERT_TRUE(preset && *preset);
  EXPECT_EQ((*preset)->arg, "gpt-6-luna");
  EXPECT_FALSE(harness_knows_model("gpt-6-luna", Kind::ClaudeCode));
  EXPECT_FALSE(harness_knows_model("opus", HarnessKind::from_id("future")));
}

}  // namespace
}  // namespace nolm::engine

namespace nolm::engine {
namespace {

// A model id (as the agent program names it) to the short key, by harness.
TEST(ModelKeys, AModelIdTurnsIntoItsKeyForTheHarnessThatKnowsIt) {
  struct Case {
    Kind harness;
    std::string model_id;
    std::optional<std::string> key;
  } cases[] = {
      {Kind::Codex, "gpt-5.6-sol", "gpt56_sol"},
      {Kind::Codex, "gpt-6-astra", "gpt6_astra"},
      {Kind::Codex, "gpt-5.5", "gpt55"},       // an older preset
      {Kind::Pi, "gpt54_mini", std::nullopt},  // a Codex preset's key
      // A key is no model id, and the fallback reads only Claude Code's catalogue.
      {Kind::Codex, "gpt56_sol", std::nullopt},
      {Kind::ClaudeCode, "gpt-5.6-sol", std::nullopt},  // Codex's model, not Claude Code's
      {Kind::ClaudeCode, "claude-unlisted-9", "claude-unlisted-9"},
      {Kind::ClaudeCode, "claude-x/y", std::nullopt},
      {Kind::ClaudeCode, "", std::nullopt},
      {Kind::Pi, "local/qwen", "local/qwen"},
      {Kind::Pi, "unknown", std::nullopt},  // the empty key
      {Kind::Grok, "opus", std::nullopt},   // a Claude Code key
      {Kind::Unknown, "gpt-5.6-sol", std::nullopt},
  };
  for (const auto& c : cases) {
    // A non-fatal check, so one wrong row does not hide the rows after it.
    EXPECT_EQ(model_key_for(HarnessKind(c.harness), c.model_id), c.key)
        << HarnessKind(c.harness).id() << " " << c.model_id;
  }
}

// Takes keys, not model ids: gpt56_sol leads to the entry whose arg is gpt-5.6-sol.
TEST(ModelKeys, AKeyFindsClaudeCodesEntryFirstThenCodexs) {
  auto opus = find_model_entry("opus");
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->label, "Opus 5.5");
  auto sol = find_model_entry("gpt56_sol");
  ASSERT_TRUE(sol);
  EXPECT_EQ(sol->arg, "gpt-5.6-sol");
  auto older = find_model_entry("gpt54_mini");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->arg, "gpt-5.4-mini");
  // No table lists this key, so an entry is made from it, with itself as arg and no efforts. A
  // slash rules that out, as claude-a/b shows below.
  auto made = find_model_entry("claude-unlisted-9");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->arg, "claude-unlisted-9");
  EXPECT_TRUE(made->efforts.empty());
  EXPECT_FALSE(find_model_entry("claude-a/b"));
  EXPECT_FALSE(find_model_entry(""));
  EXPECT_FALSE(find_model_entry("no-such-key"));
}

}  // namespace
}  // namespace nolm::engine

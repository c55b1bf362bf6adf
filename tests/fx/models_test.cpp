// fx's model lists: entries built from `fx models --json`, the lists per
// selected provider with the built-in ones answered at once and refreshed in
// the background, the provider switch and its fallback to fx's own command.

#include "harness/fx/models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "events/event_sink.h"
#include "fake_fx.h"
#include "support/eventually.h"
#include "support/git_repo.h"

namespace nolm::fx {
namespace {

using harness::ModelOption;
using nolm::testing::eventually;
using nolm::testing::run;
using records::Effort;
using testing::FakeFxTest;

// The efforts expected of gateway and grok entries when no row gives others; codex entries get
// kAllEfforts instead.
const std::vector<Effort> kFour = {Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh};

// Keeps the order of the entries, so comparing with its result checks the order of a list as well
// as its members.
std::vector<std::string> ids_of(const std::vector<ModelOption>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Builds entries straight from ids and rows, without running fx. The provider decides the defaults
// for fast and efforts, and a row may then override them one field at a time.
TEST(FxModelEntries, FastVariantsEffortsAndRows) {
  const std::vector<std::string> ids = {"a", "a-fast", "b", "unknown"};
  auto gateway = build_fx_models(ids, "gateway");
  ASSERT_EQ(gateway.size(), 4u);
  EXPECT_TRUE(gateway[0].supports_fast);   // a-fast is listed
  EXPECT_FALSE(gateway[1].supports_fast);  // a fast variant itself
  EXPECT_FALSE(gateway[2].supports_fast);
  // For "unknown" the id is left empty, while label and arg still carry the text. Failures in the
  // grok loop below therefore print arg, which no entry here leaves empty.
  EXPECT_EQ(gateway[3].id, "");
  EXPECT_EQ(gateway[3].label, "unknown");
  EXPECT_EQ(gateway[3].arg, "unknown");
  for (const auto& m : gateway) {
    EXPECT_EQ(m.provider, "gateway");
    EXPECT_EQ(m.efforts, kFour);
    EXPECT_FALSE(m.default_effort);
    EXPECT_FALSE(m.accepts_images);
    EXPECT_FALSE(m.secondary);
  }
  // With grok every entry supports fast, even "b", which has no "b-fast" beside it; only the
  // gateway derives the flag from the listed ids.
  for (const auto& m : build_fx_models(ids, "grok")) {
    EXPECT_TRUE(m.supports_fast) << m.arg;
    EXPECT_EQ(m.efforts, kFour);
  }
  auto codex = build_fx_models({"c"}, "codex");
  EXPECT_EQ(codex[0].efforts, std::vector<Effort>(kAllEfforts.begin(), kAllEfforts.end()));

  // A row changes only what it gives; the later of two rows of an id counts.
  std::vector<FxModelRow> rows = {
      {.id = "b", .source = "", .name = "old", .efforts = std::nullopt, .fast = true},
      {.id = "b",
       .source = "",
       .name = "Model B",
       .efforts = std::vector<std::string>{"high", "turbo", "low", "low"},
       .fast = false},
      {.id = "a",
       .source = "",
       .name = std::nullopt,
       .efforts = std::nullopt,
       .fast = std::nullopt},
      {.id = "zz", .source = "", .name = "nobody", .efforts = std::nullopt, .fast = true},
  };
  // For "b" the second row replaces the first: the label becomes "Model B" and fast=false
  // overrides grok's default of true. Its efforts high, turbo, low, low become High, Low, Low: the
  // unknown word is dropped, order and repeats stay. The row for "a" gives nothing, so the
  // defaults stand, and "zz" matches none of the ids.
  auto changed = build_fx_models({"a", "b"}, "grok", rows);
  EXPECT_EQ(changed[0].label, "a");
  EXPECT_EQ(changed[0].efforts, kFour);
  EXPECT_TRUE(changed[0].supports_fast);
  EXPECT_EQ(changed[1].label, "Model B");
  EXPECT_EQ(changed[1].efforts, (std::vector<Effort>{Effort::High, Effort::Low, Effort::Low}));
  EXPECT_FALSE(changed[1].supports_fast);
}

TEST(FxModelEntries, ProvidersOfListingsBuiltInListsAndCheapModels) {
  struct Case {
    const char* source;
    std::optional<std::string> provider;
  };
  // Three known source names map to fx's short provider names, and a source that is not known
  // passes through unchanged.
  for (const Case& c : {Case{"Vercel AI Gateway", "gateway"}, Case{"Grok subscription", "grok"},
                        Case{"Codex subscription", "codex"}, Case{"My own key", "My own key"}}) {
    // The second row names a different source, so the expected provider can only come from the
    // first one.
    FxListing listing{.ids = {}, .models = {{.id = "x", .source = c.source}, {.source = "other"}}};
    EXPECT_EQ(listing_provider(listing), c.provider) << c.source;
  }
  // Without a row there is no source to read, so the answer is no provider rather than an empty
  // name.
  EXPECT_EQ(listing_provider(FxListing{}), std::nullopt);

  EXPECT_EQ(builtin_fx_ids("grok"), (std::vector<std::string>{"grok-4.7", "grok-4.6", "grok-4.5"}));
  // Later tests recognise the built-in codex list by this count of seven, so they change together
  // with it.
  EXPECT_EQ(builtin_fx_ids("codex")->size(), 7u);
  EXPECT_EQ(builtin_fx_ids("gateway"), std::nullopt);
  // Provider names are matched with their case, so "Grok" has no built-in list although "grok"
  // does.
  EXPECT_EQ(builtin_fx_ids("Grok"), std::nullopt);
}

TEST(FxModelEntries, TheListingIsReadStrictly) {
  // The same record may come as arrays, with fields taken by position: ids then models, and in a
  // row id, source, name, efforts, fast.
  auto array_form = json::from_str<FxListing>(R"([["a"],[["a","src",null,["low"],true]]])");
  ASSERT_TRUE(array_form) << array_form.error().to_string();
  EXPECT_EQ(array_form->models[0].source, "src");
  EXPECT_EQ(array_form->models[0].fast, true);
  EXPECT_TRUE(json::from_str<FxListing>(R"({"other":1})")) << "unknown keys are passed over";
  EXPECT_FALSE(json::from_str<FxListing>(R"({"ids":[],"models":[["a","s",null,null]]})"));
  // A repeated key fails the whole read; neither of the two values wins.
  EXPECT_FALSE(json::from_str<FxListing>(R"({"ids":["a"],"ids":["b"]})"));
}

using FxModelsTest = FakeFxTest;

TEST_F(FxModelsTest, TheGatewayHidesFastVariantsThatLookupsStillFind) {
  settings(R"({"provider":"gateway"})");
  state("models.json", R"({"ids":["a","a-fast","b"]})");
  // Of a, a-fast and b only a and b are shown; the variant survives as the supports_fast flag on
  // "a".
  auto shown = run(fx_models());
  EXPECT_EQ(ids_of(shown), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(shown[0].supports_fast);
  EXPECT_FALSE(shown[1].supports_fast);
  // The lookup goes through the full list, so a model that the shown list hides can still be
  // resolved.
  auto fast = run(find_fx_model("a-fast"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->provider, "gateway");
  EXPECT_FALSE(run(find_fx_model("")));
  EXPECT_FALSE(run(find_fx_model("c")));
  // One fx_models call and three lookups have been made by now, two of which found nothing, and fx
  // ran once for all of them.
  EXPECT_EQ(runs().size(), 1u) << "the first listing is cached for the others";

  // An empty answer is a list too: cached until it goes stale or a refresh.
  harness::fx_models_cache().clear_models_cache();
  state("models.json", R"({"ids":[]})");
  EXPECT_TRUE(run(fx_models()).empty());
  // A second run of fx would bring "later", so the empty result below proves that the cached empty
  // list answered.
  state("models.json", R"({"ids":["later"]})");
  EXPECT_TRUE(run(fx_models()).empty());
  // The cache tells a stored empty list from no list at all: here it holds a value that is empty,
  // while after a failed listing it holds none.
  EXPECT_EQ(harness::fx_models_cache().cached_models("gateway"), std::vector<ModelOption>{});
}

TEST_F(FxModelsTest, AFailedListingIsLoggedAndNothingIsCached) {
  struct Case {
    const char* name;
    std::function<void(FxModelsTest&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"fails", [](FxModelsTest& t) { t.state("models-fail", ""); },
       "fx models failed: not signed in"},
      {"not json", [](FxModelsTest& t) { t.state("models.json", "ids: a"); },
       "fx models answered something else: "},
      {"short row",
       [](FxModelsTest& t) {
         // Four elements where a row in array form has five: fast is missing, and a short array is
         // not filled up with defaults.
         t.state("models.json", R"({"ids":["a"],"models":[["a","s",null,[]]]})");
       },
       "fx models answered something else: invalid length 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FxModelsTest::settings(R"({"provider":"gateway"})");
    // Clears what the first case left behind; otherwise the later cases would fail with "not
    // signed in" before their own output was read.
    std::filesystem::remove(home() / "fx-state/models-fail");
    c.arrange(*this);
    auto fetched = run(fetch_fx_models());
    ASSERT_FALSE(fetched);
    // Only the start of the message is compared, since the parser's own words may follow the
    // colon.
    EXPECT_EQ(fetched.error().rfind(c.error, 0), 0u) << fetched.error();
    // The two calls report a failure differently: list_fx_models gives no value, while fx_models
    // turns it into an empty list.
    EXPECT_FALSE(run(list_fx_models()));
    EXPECT_TRUE(run(fx_models()).empty());
    EXPECT_FALSE(harness::fx_models_cache().cached_models("gateway"));
  }
}

TEST_F(FxModelsTest, EntriesCarryTheSelectedProviderElseTheListings) {
  state("models.json",
        R"({"ids":["m"],"models":[{"id":"m","source":"Codex subscription","name":"Em"}]})");
  auto fetched = run(fetch_fx_models());  // no settings file: none selected
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->provider, "codex");
  EXPECT_EQ(fetched->models[0].provider, "codex");
  EXPECT_EQ(fetched->models[0].label, "Em");

  // Now the two disagree: the result still names codex, taken from the listing's source, but its
  // entries carry the selected gateway.
  settings(R"({"provider":"gateway"})");
  fetched = run(fetch_fx_models());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->provider, "codex");
  EXPECT_EQ(fetched->models[0].provider, "gateway");
}

TEST_F(FxModelsTest, AListingDuringAProviderSwitchIsDropped) {
  settings(R"({"provider":"gateway"})");
  state("models.json", R"({"ids":["a"]})");
  // Makes the selected provider change to codex while fx is listing, so the answer belongs to
  // neither side for certain.
  state("models-switch", "codex");
  EXPECT_FALSE(run(list_fx_models()));
  // Selects gateway again, since the run above left codex selected; the next listing then meets
  // the same switch.
  settings(R"({"provider":"gateway"})");
  EXPECT_TRUE(run(fx_models()).empty());
  // Both keys are checked, because storing the list under the old or the new provider would be
  // equally wrong.
  EXPECT_FALSE(harness::fx_models_cache().cached_models("gateway"));
  EXPECT_FALSE(harness::fx_models_cache().cached_models("codex"));
}

TEST_F(FxModelsTest, ABuiltInListAnswersAtOnceAndFxsOwnListFollows) {
  settings(R"({"provider":"grok"})");
  state("models.json",
        R"({"ids":["grok-5","grok-4.7"],"models":[{"id":"grok-5","source":"Grok subscription"}]})");
  // Holds the fake fx's answer back until "go" is set. Without this gate the background look could
  // finish before the checks on the built-in list and the events.
  state("models-go", "");
  events::EventCapture capture;
  auto first = run(list_fx_models_now(events::EventSink::global()));
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"grok-4.7", "grok-4.6", "grok-4.5"}));
  EXPECT_TRUE(capture.events().empty());

  state("go", "");
  ASSERT_TRUE(eventually([&] { return !capture.events().empty(); }));
  EXPECT_EQ(capture.events()[0].name, "models_changed");
  EXPECT_EQ(capture.events()[0].payload, "null");
  // The second call returns fx's own list in fx's order, and the single run counted below shows
  // that it came from the cache.
  EXPECT_EQ(ids_of(run(list_fx_models_now(events::EventSink::global()))),
            (std::vector<std::string>{"grok-5", "grok-4.7"}));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(FxModelsTest, ABuiltInListIsTakenBackWhenFxAnswersForAnother) {
  settings(R"({"provider":"codex"})");
  state("models.json", R"({"ids":["g"],"models":[{"id":"g","source":"Grok subscription"}]})");
  events::EventCapture capture;
  EXPECT_EQ(run(list_fx_models_now(events::EventSink::global())).size(), 7u);
  // This only tells that the fake fx is done. The answer is handled after that in the background,
  // so the removal of the list needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return has_state("models-done"); }));
  ASSERT_TRUE(eventually([] { return !harness::fx_models_cache().cached_models("codex"); }));
  // No models_changed is sent here, since no list for codex has replaced the built-in one.
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(FxModelsTest, AListCachedMeanwhileIsNotTakenBack) {
  // A refresh stores fx's list while the background look still runs.
  settings(R"({"provider":"codex"})");
  // An empty answer would be easy to notice if it were stored over the fresh list.
  state("models.json", R"({"ids":[]})");
  state("models-go", "");
  EXPECT_EQ(run(list_fx_models_now(events::EventSink::global())).size(), 7u);
  ModelOption fresh{.id = "fresh", .arg = "fresh"};
  // Replaces the built-in list while the look is held back, so the look no longer finds the list
  // it started from.
  harness::fx_models_cache().cache_models("codex", {fresh});
  state("go", "");
  ASSERT_TRUE(eventually([&] { return has_state("models-done"); }));
  // Time for the look to store its list over the cached one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // That nothing happens cannot be waited for with a condition, hence the fixed sleep before this
  // check.
  EXPECT_EQ(harness::fx_models_cache().cached_models("codex"), std::vector<ModelOption>{fresh});
}

TEST_F(FxModelsTest, RefreshDropsEveryListAndAsksFxAgain) {
  settings(R"({"provider":"gateway"})");
  ModelOption stale{.id = "stale", .arg = "stale"};
  harness::fx_models_cache().cache_models("gateway", {stale});
  // A second provider's list is planted to show that a refresh empties the whole cache, though it
  // fetches only for the selected provider.
  harness::fx_models_cache().cache_models("other", {stale});
  state("models.json", R"({"ids":["new"]})");
  run(refresh_fx_models());
  EXPECT_EQ(ids_of(*harness::fx_models_cache().cached_models("gateway")),
            std::vector<std::string>{"new"});
  EXPECT_FALSE(harness::fx_models_cache().cached_models("other"));

  // The old lists are dropped whether or not fx answers: after a failed refresh "new" is gone too
  // and nothing takes its place.
  state("models-fail", "");
  run(refresh_fx_models());
  EXPECT_FALSE(harness::fx_models_cache().cached_models("gateway"));
}

TEST_F(FxModelsTest, SwitchingTheProvider) {
  // Only fx's three names; nothing is touched for another.
  settings(R"({"provider":"grok","keep":1})");
  EXPECT_EQ(run(set_fx_provider("Grok")).error(), "fx has no provider named Grok");
  EXPECT_TRUE(runs().empty());
  ASSERT_TRUE(run(set_fx_provider("codex")));
  // The edit keeps settings it does not know, such as "keep". The text is compared exactly, so the
  // order in which the keys are written counts.
  EXPECT_EQ(nolm::testing::read_file(settings_file()), R"({"keep":1,"provider":"codex"})");
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(run(cheap_fx_model()), "gpt-5.6-luna");

  // A file that cannot be edited: fx's own command switches it.
  settings("[1]");
  // "[1]" is valid JSON but no object, so it has no place for a provider key and the switch goes
  // through fx.
  ASSERT_TRUE(run(set_fx_provider("gateway")));
  EXPECT_EQ(runs(), std::vector<std::string>{"fx provider gateway"});
  EXPECT_EQ(fx_settings_provider(), "gateway");
  EXPECT_EQ(run(cheap_fx_model()), "openai/gpt-5.4-nano");

  std::filesystem::remove(settings_file());
  // The command's output becomes the error with the blanks around it trimmed: the leading spaces
  // and the line end are gone below.
  state("provider-fail", "  fx: not signed in to grok\n");
  EXPECT_EQ(run(set_fx_provider("grok")).error(), "fx: not signed in to grok");
  EXPECT_FALSE(fx_settings_provider());
  EXPECT_EQ(run(cheap_fx_model()), std::nullopt);

  nolm::testing::ScopedEnv nowhere("PATH", "/nonexistent");
  // Lookups made earlier are remembered, so they must be forgotten for the new PATH to take
  // effect.
  harness::reset_lookups_for_tests();
  EXPECT_EQ(
      run(set_fx_provider("grok")).error().rfind("couldn't run fx to switch its provider: ", 0),
      0u);
}

TEST(FxCachedModels, ForgettingOnlyAStillMatchingList) {
  // A cache of its own, so lists stored by other tests in the shared one play no part.
  harness::ModelsCache cache(std::chrono::seconds(120));
  ModelOption a{.id = "a", .arg = "a"};
  cache.cache_models("k", {a});
  auto is_a = [](const std::vector<ModelOption>& rows) {
    return rows.size() == 1 && rows[0].id == "a";
  };
  EXPECT_FALSE(cache.forget_models_if("missing", is_a));
  // Two entries fail the predicate's size check, so the list stays; with one entry again it is
  // removed. The result tells whether a list was dropped.
  cache.cache_models("k", {a, a});
  EXPECT_FALSE(cache.forget_models_if("k", is_a));
  EXPECT_TRUE(cache.cached_models("k"));
  cache.cache_models("k", {a});
  EXPECT_TRUE(cache.forget_models_if("k", is_a));
  EXPECT_FALSE(cache.cached_models("k"));
}

}  // namespace
}  // namespace nolm::fx

// OpenCode's model listings as model rows, from the texts its commands print.

#include "harness/opencode/models.h"

#include <gtest/gtest.h>

namespace nolm::opencode {
namespace {

using records::Effort;

// A heading line such as acme/fast-1 may stand before each JSON block, but the second row shows
// that the id comes from the block's own providerID and id. A brace inside a string does not end a
// block. The block without a provider and the one cut off at the end give no row, so four blocks
// make two models.
TEST(OpenCodeModels, TheVerboseListingReadsBlockByBlock) {
  const std::string text = R"(acme/fast-1
{
  "providerID": "acme", "id": "fast-1", "name": "Fast One",
  "variants": {"high": {}, "low": {}, "turbo": {}}
}
no slash here
{"providerID": "acme", "id": "slow", "capabilities": {"input": {"image": false}}, "note": "a } in text"}
{"id": "no-provider"}
{"providerID": "p", "id": "cut", "name": )";
  auto models = parse_verbose_models(text);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "acme/fast-1");
  EXPECT_EQ(models[0].arg, "acme/fast-1");
  EXPECT_EQ(models[0].label, "Fast One");
  EXPECT_EQ(models[0].provider, "acme");
  // The order is that of the enum, not of the text, and "turbo", which matches no Effort, is left
  // out.
  EXPECT_EQ(models[0].efforts, (std::vector<Effort>{Effort::Low, Effort::High}));
  EXPECT_TRUE(models[0].accepts_images);
  EXPECT_FALSE(models[0].default_effort);
  EXPECT_EQ(models[1].id, "acme/slow");  // the heading has no slash
  EXPECT_EQ(models[1].label, "slow");
  EXPECT_FALSE(models[1].accepts_images);
  EXPECT_TRUE(parse_verbose_models("").empty());
}

TEST(OpenCodeModels, TheApiAnswerAndTheIdListing) {
  auto models = parse_api_models(R"({"data":[
    {"providerID":"a","id":"one","name":"One","variants":[{"id":"max"},{"id":"low"},{"x":1}],"capabilities":{"input":["text"]}},
    {"providerID":"a","id":"off","enabled":false},
    {"providerID":"a","id":"two","enabled":"yes","capabilities":{"input":"image"}},
    {"id":"no-provider"}]}
)");
  // Only a boolean false in "enabled" hides a model: "off" goes, while "two" with the string "yes"
  // stays.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "a/one");
  EXPECT_EQ(models[0].efforts, (std::vector<Effort>{Effort::Low, Effort::Max}));
  EXPECT_FALSE(models[0].accepts_images);
  EXPECT_EQ(models[1].label, "two");
  // An "input" that is not a list leaves the default of true, whereas a list without "image" gave
  // false above.
  EXPECT_TRUE(models[1].accepts_images);
  EXPECT_TRUE(parse_api_models(R"({"data":[]} x)").empty());
  EXPECT_TRUE(parse_api_models(R"({"data":{}})").empty());

  EXPECT_EQ(parse_model_ids("  a/one \nnot-a-model\n\nb/two"),
            (std::vector<std::string>{"a/one", "b/two"}));
  // a/two is already a row, so only two ids are appended: 2 + 2 = 4.
  auto all = add_unlisted_ids(models, {"a/two", "b/three", "bare"});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].id, "b/three");
  EXPECT_EQ(all[2].provider, "b");
  EXPECT_EQ(all[2].label, "three");
  EXPECT_EQ(all[3].provider, "");
  EXPECT_EQ(all[3].label, "bare");
  EXPECT_TRUE(all[3].accepts_images);
}

}  // namespace
}  // namespace nolm::opencode

// The send_msg record a remote send carries: required keys, what null and
// absence mean, and the refusals, read from a JSON value.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/session_args.h"

namespace nolm::servers {
namespace {

using dispatch::SendMsgArgs;
using nlohmann::json;

// Builds the smallest record that is accepted, which each test then changes and passes through
// read() to see the parsed arguments or the error text. It returns a fresh value on each call, so
// changes made for one case do not reach the next.
json required() {
  return json{{"sessionId", "s1"},
              {"prompt", "hi"},
              {"attachmentPaths", json::array()},
              {"harness", "claude_code"},
              {"model", "m"},
              {"permissionMode", "plan"},
              {"fast", false},
              {"cwd", "/w"},
              {"useWorktree", false},
              {"isNewSession", true}};
}

// Turns the parser's error into plain text, so that tests can compare its wording directly.
std::expected<SendMsgArgs, std::string> read(const json& value) {
  auto args = ::nolm::json::from_json<SendMsgArgs>(value);
  if (!args) return std::unexpected(args.error().to_string());
  return std::move(*args);
}

TEST(SendMsgArgsReading, RequiredKeysAloneLeaveEveryOptionNone) {
  auto args = read(required());
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->effort, std::nullopt);
  EXPECT_EQ(args->branch, std::nullopt);
  EXPECT_EQ(args->worktree_name, std::nullopt);
  EXPECT_EQ(args->base_ref, std::nullopt);
  EXPECT_EQ(args->issue_ids, std::nullopt);
  EXPECT_EQ(args->device, std::nullopt);
  EXPECT_EQ(args->sent_at, std::nullopt);
  EXPECT_TRUE(args->is_new_session);
}

TEST(SendMsgArgsReading, Refusals) {
  struct Case {
    const char* what;
    std::vector<const char*> drop;
    json set;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"no attachments", {"attachmentPaths"}, json::object(), "missing field `attachmentPaths`"},
      {"the first missing is named", {"cwd", "prompt"}, json::object(), "missing field `prompt`"},
      {"null fast", {}, {{"fast", nullptr}}, "invalid type: unit value, expected a boolean"},
      {"unknown permission mode", {}, {{"permissionMode", "yolo"}}, "unknown variant `yolo`"},
      {"effort of no level", {}, {{"effort", "huge"}}, "unknown variant `huge`"},
      {"a number for a text", {}, {{"cwd", 3}}, "invalid type: integer `3`"},
  };
  for (const auto& c : cases) {
    json value = required();
    for (const char* key : c.drop) value.erase(key);
    // Runs after the removals and overwrites or adds keys, so a case can drop one key and spoil
    // another.
    for (auto& [k, v] : c.set.items()) value[k] = v;
    auto args = read(value);
    ASSERT_FALSE(args) << c.what;
    // The start of the message is compared, which leaves room for text after it, such as a list of
    // accepted variants.
    EXPECT_TRUE(args.error().starts_with(c.starts)) << c.what << ": " << args.error();
  }
  // A value that is no object at all is an error too, not an empty record.
  EXPECT_FALSE(read(json("text")));
}

TEST(SendMsgArgsReading, LenientValues) {
  json value = required();
  value["effort"] = nullptr;
  value["model"] = "unknown";
  value["device"] = "toaster";
  value["harness"] = "some-new-agent";
  value["whatever"] = json{{"nested", true}};
  auto args = read(value);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->effort, std::nullopt);
  EXPECT_EQ(args->model, "");
  EXPECT_EQ(args->device, records::Device::Other);
  EXPECT_EQ(args->harness.id(), "some-new-agent");
  // Case matters for the model: "unknown" was read as empty, while "Unknown" is kept as a name.
  value["model"] = "Unknown";
  value["device"] = "devaze";
  args = read(value);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->model, "Unknown");
  EXPECT_EQ(args->device, records::Device::Devaze);
}

}  // namespace
}  // namespace nolm::servers

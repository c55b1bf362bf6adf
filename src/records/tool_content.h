#pragma once
// The content of a tool call as the ACP agents (OpenCode, Grok, fx) send it.
// Only read: a diff keeps no change, and unknown kinds are not errors.

#include <string>
#include <variant>

#include "json/codec.h"

namespace nolm::records {

namespace content_block {

struct Text {
  std::string text;

  friend bool operator==(const Text&, const Text&) = default;
};
NOLM_JSON_RECORD(Text, "Text", field("text", &Text::text, kDefault))

// Any other kind of block (an image, a resource, ...).
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
NOLM_JSON_RECORD(Other, "Other")

// Declared here, where lookup by argument finds it for the variant.
using ContentBlock = std::variant<Text, Other>;
NOLM_JSON_UNION(ContentBlock, (UnionDesc<ContentBlock, 2>{.name = "ContentBlock",
                                                          .tag_key = "type",
                                                          .tags = {"text", "other"},
                                                          .variant_names = {"Text", "Other"},
                                                          .catch_all = 1}))

}  // namespace content_block

using content_block::ContentBlock;

namespace tool_content {

struct Content {
  ContentBlock content;

  friend bool operator==(const Content&, const Content&) = default;
};
NOLM_JSON_RECORD(Content, "Content", field("content", &Content::content))

struct Diff {
  friend bool operator==(const Diff&, const Diff&) = default;
};
NOLM_JSON_RECORD(Diff, "Diff")

// A terminal or any other kind this version does not list.
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
NOLM_JSON_RECORD(Other, "Other")

using ToolContent = std::variant<Content, Diff, Other>;
NOLM_JSON_UNION(ToolContent,
                (UnionDesc<ToolContent, 3>{.name = "ToolContent",
                                           .tag_key = "type",
                                           .tags = {"content", "diff", "other"},
                                           .variant_names = {"Content", "Diff", "Other"},
                                           .catch_all = 2}))

}  // namespace tool_content

using tool_content::ToolContent;

}  // namespace nolm::records

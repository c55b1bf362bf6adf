#pragma once
// Streaming steps of an agent's message: a content block starts, grows by
// pieces of text or tool input, and stops. Each names its block by BlockRef.

#include <cstdint>
#include <string>
#include <variant>

#include "json/codec.h"

namespace nolm::records {

struct BlockRef {
  std::string message_id;
  uint32_t index = 0;  // the block's position in its message

  friend bool operator==(const BlockRef&, const BlockRef&) = default;
};
NOLM_JSON_RECORD(BlockRef, "BlockRef", field("messageId", &BlockRef::message_id),
                 field("index", &BlockRef::index))

namespace block_type {

struct Text {
  friend bool operator==(const Text&, const Text&) = default;
};
NOLM_JSON_RECORD(Text, "Text")

struct Thinking {
  friend bool operator==(const Thinking&, const Thinking&) = default;
};
NOLM_JSON_RECORD(Thinking, "Thinking")

struct ToolUse {
  std::string id;
  std::string name;

  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
NOLM_JSON_RECORD(ToolUse, "ToolUse", field("id", &ToolUse::id), field("name", &ToolUse::name))

// Declared here, where lookup by argument finds it for the variant.
using BlockType = std::variant<Text, Thinking, ToolUse>;
NOLM_JSON_UNION(BlockType,
                (UnionDesc<BlockType, 3>{.name = "BlockType",
                                         .tag_key = "type",
                                         .tags = {"text", "thinking", "tool_use"},
                                         .variant_names = {"Text", "Thinking", "ToolUse"},
                                         .index_tags = true}))

}  // namespace block_type

// What a content block holds; tagged by its own "type".
using block_type::BlockType;

struct BlockStart {
  BlockRef block;
  BlockType block_type;

  friend bool operator==(const BlockStart&, const BlockStart&) = default;
};
NOLM_JSON_RECORD(BlockStart, "BlockStart", field("block", &BlockStart::block),
                 field("blockType", &BlockStart::block_type))

struct TextDelta {
  BlockRef block;
  std::string text;

  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
NOLM_JSON_RECORD(TextDelta, "TextDelta", field("block", &TextDelta::block),
                 field("text", &TextDelta::text))

struct InputDelta {
  BlockRef block;
  std::string partial_json;  // the next piece of the tool input's JSON text

  friend bool operator==(const InputDelta&, const InputDelta&) = default;
};
NOLM_JSON_RECORD(InputDelta, "InputDelta", field("block", &InputDelta::block),
                 field("partialJson", &InputDelta::partial_json))

struct BlockStop {
  BlockRef block;

  friend bool operator==(const BlockStop&, const BlockStop&) = default;
};
NOLM_JSON_RECORD(BlockStop, "BlockStop", field("block", &BlockStop::block))

// Tagged by "delta", which stands beside the payload's "type". Unlike the
// payload union it has no fallback: an unknown kind fails the event.
using DeltaEvent = std::variant<BlockStart, TextDelta, InputDelta, BlockStop>;
NOLM_JSON_UNION(DeltaEvent,
                (UnionDesc<DeltaEvent, 4>{
                    .name = "DeltaEvent",
                    .tag_key = "delta",
                    .tags = {"block_start", "text_delta", "input_delta", "block_stop"},
                    .variant_names = {"BlockStart", "TextDelta", "InputDelta", "BlockStop"},
                    .index_tags = true}))

}  // namespace nolm::records

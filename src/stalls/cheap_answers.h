#pragma once
// Reading what a cheap-model run printed, and the question a stall's
// triage asks: the tail of a failed program's standard error, Claude Code's
// JSON result, and the triage prompt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "git/pr_mark.h"

namespace nolm::stalls {

// The first `count` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, size_t count);

// The text without terminal escapes (CSI; OSC ended by BEL or ESC "\";
// ESC with intermediates and a final; ESC and one character), other C0 and
// C1 controls and DEL, trimmed.
std::string strip_terminal_codes(std::string_view text);

// ": " and the first line that is not empty once strip_terminal_codes has
// cleaned it, cut to 300 characters; empty when no line is left. Bytes that
// are not UTF-8 are replaced.
std::string error_detail(std::string_view stderr_bytes);

struct ClaudeAnswer {
  std::string text;
  // ", {} tokens" and, when the result names its cost, ", ${:.5f}".
  std::string usage;
};
// The first line of Claude Code's `--output-format json` output that begins
// with "{" once its leading white space is gone, read as its result.
Result<ClaudeAnswer> read_claude_json(std::string_view stdout_text);

// "#12, draft, checks failing, waiting on a review" and the like.
std::string pr_state_phrase(const github::PrMark& pr);

// The question of a stall's triage, filled with the task's last message
// (trimmed), its pull request and the ready number.
std::string stall_triage_prompt(std::string_view last_message,
                                const std::optional<github::PrMark>& pr,
                                std::optional<uint32_t> ready);

}  // namespace nolm::stalls

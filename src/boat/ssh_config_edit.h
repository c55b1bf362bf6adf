#pragma once
// Reading and rewriting the user's SSH configuration as text: one Host
// block's host name and port change, every other byte stays as it was
// (comments, indentation, order, line endings, other blocks).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::boat {

struct ConfigLine {
  std::string keyword;
  std::string value;        // a quoted value keeps its quotes
  std::size_t value_start;  // byte offsets of the value in the line
  std::size_t value_end;
};

// None for a blank line. The keyword runs to the first blank or "="; the
// value after blanks and "="s, to the next blank (or, quoted, to the
// closing quote, the line's end without one).
std::optional<ConfigLine> parse_config_line(std::string_view line);

// The patterns of a "Host" line, in order ("#" comments cut).
std::vector<std::string> host_patterns(std::string_view line);

// Some Host line names `alias` among its patterns, byte for byte.
bool config_names_host(std::string_view text, std::string_view alias);

// The text with the first "Host {alias}" block (that one pattern alone)
// pointed at host and port: its first HostName and Port values replaced, a
// Port line put after HostName when it had none and the port is not 22.
// None when there is no such block or it has no HostName line.
std::optional<std::string> rewrite_host_block(std::string_view text, std::string_view alias,
                                              std::string_view host, std::uint16_t port);

}  // namespace nolm::boat

#include "machines/ssh_config_hosts.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace nolm::machines {

namespace {

bool is_host_keyword(std::string_view word) {
  if (word.size() != 4) return false;
  constexpr std::string_view host = "host";
  for (size_t i = 0; i < 4; ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != host[i]) return false;
  }
  return true;
}

}  // namespace

bool ssh_config_names_host(std::string_view config, std::string_view alias) {
  size_t start = 0;
  while (start < config.size()) {
    size_t end = config.find('\n', start);
    std::string_view line =
        config.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? config.size() : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) continue;
    // From the first non-blank character: the keyword runs to a blank or "=".
    line.remove_prefix(static_cast<size_t>(trimmed.data() - line.data()));
    size_t keyword_end = 0;
    while (keyword_end < line.size() && line[keyword_end] != '=') {
      Utf8Step step = utf8_step(line, keyword_end);
      if (is_white_space(step.code_point)) break;
      keyword_end += step.length;
    }
    if (!is_host_keyword(line.substr(0, keyword_end))) continue;
    std::string_view patterns = trimmed.substr(4);
    if (auto comment = patterns.find(" #"); comment != std::string_view::npos)
      patterns = patterns.substr(0, comment);
    for (std::string_view pattern : split_white_space(patterns))
      if (pattern == alias) return true;
  }
  return false;
}

}  // namespace nolm::machines

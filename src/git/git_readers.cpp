/*
 * Turns the text git and gh print into structs, lists and messages without running anything.
 * NUL-separated output is first cut into pieces by nul_pieces and then walked by index, since a
 * rename spans more pieces than a plain change. Batch output is instead consumed from the front,
 * one header per asked name, so the names have to be in the order git was given them. Input that
 * does not parse ends up as none, zero or a left-out entry, not as an error.
 */
#include "git/git_readers.h"

#include <charconv>

#include "base/unicode.h"

namespace nolm::git {

namespace {

// Pieces of `text` cut at NUL bytes; the piece after a final NUL is kept (empty).
std::vector<std::string_view> nul_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
}

// Strict on purpose of the whole text being one number: from_chars stops at the first non-digit,
// so the end check is what turns "12x" into none. The first-digit check rejects "++5" after one
// plus is removed, and a value beyond 64 bits gives none through ec.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  auto value = parse_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace

std::string git_failure_text(std::string_view stderr_text, const std::vector<std::string>& args) {
  std::string text(trim_white_space(stderr_text));
  if (!text.empty()) return text;
  return "git " + (args.empty() ? std::string() : args.front()) + " failed";
}

std::string gh_error_text(std::string_view stderr_text) {
  std::string text(trim_white_space(stderr_text));
  return text.empty() ? std::string("gh exited with an error") : text;
}

std::vector<std::string> nonblank_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed consumes the rest of the text, which is what ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

std::optional<BatchHeader> take_batch_header(std::string_view& text, std::string_view asked) {
  if (text.empty()) return std::nullopt;
  // The name as asked and one word ("missing", "ambiguous"); a found
  // object's header has three.
  if (text.starts_with(asked) && text.substr(asked.size()).starts_with(' ')) {
    // Matching the asked name before looking for a line end keeps a name with a line feed whole:
    // for "a\nb" the text "a\nb missing\n" loses 3 + 1 + 7 + 1 = 12 bytes. When an object id was
    // asked and found, the rest is like "blob 12"; its space shows it is no single word, and the
    // line is read below.
    std::string_view rest = text.substr(asked.size() + 1);
    std::string_view word = rest.substr(0, rest.find('\n'));
    if (!word.empty() && word.find(' ') == std::string_view::npos) {
      // The min covers output that ends without the final line feed.
      text.remove_prefix(std::min(text.size(), asked.size() + 1 + word.size() + 1));
      return BatchHeader{.missing = true};
    }
  }
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  // Reached when the printed name differs from the asked one; here only the line's ending can tell
  // that the object is missing.
  if (line.ends_with(" missing")) return BatchHeader{.missing = true};
  size_t space = line.rfind(' ');
  std::string_view last = space == std::string_view::npos ? line : line.substr(space + 1);
  return BatchHeader{.size = parse_u64(trim_white_space(last))};
}

std::vector<std::optional<uint64_t>> batch_sizes(std::string_view text,
                                                 const std::vector<std::string>& asked) {
  std::vector<std::optional<uint64_t>> sizes;
  for (const std::string& name : asked) {
    while (text.starts_with('\n')) text.remove_prefix(1);
    // Expects headers back to back, as --batch-check prints them. Contents from --batch would be
    // taken for headers and shift the sizes that follow onto the wrong names.
    auto header = take_batch_header(text, name);
    if (!header) break;
    sizes.push_back(header->missing ? std::nullopt : header->size);
  }
  // Pads with none when the output ended early, so that index i of the result still belongs to
  // asked[i].
  sizes.resize(asked.size());
  return sizes;
}

std::vector<std::string> text_sized(const std::vector<std::string>& names,
                                    const std::vector<std::optional<uint64_t>>& sizes) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < names.size() && i < sizes.size(); ++i) {
    // The limit is inclusive: 1048576 bytes is kept, 1048577 is not.
    if (sizes[i] && *sizes[i] <= kTextSizeLimit) kept.push_back(names[i]);
  }
  return kept;
}

std::vector<NameStatusEntry> name_status_entries(std::string_view text) {
  auto tokens = nul_pieces(text);
  std::vector<NameStatusEntry> entries;
  size_t i = 0;
  // "M\0a\0R100\0old\0new\0" gives six tokens, the last one empty. The plain entry takes two, the
  // rename three, and i = 5 then stops the loop, so the empty tail never starts an entry.
  while (i + 1 < tokens.size()) {
    std::string_view status = tokens[i];
    if (status.starts_with('C') || status.starts_with('R')) {
      if (i + 2 >= tokens.size()) break;
      // Git prints the old path first, while the struct takes the new path first, hence tokens i +
      // 2 before i + 1.
      entries.push_back(
          {std::string(status), std::string(tokens[i + 2]), std::string(tokens[i + 1])});
      i += 3;
      continue;
    }
    entries.push_back({std::string(status), std::string(tokens[i + 1]), std::nullopt});
    i += 2;
  }
  return entries;
}

std::map<std::string, NumstatEntry> numstat_entries(std::string_view text) {
  auto items = nul_pieces(text);
  std::map<std::string, NumstatEntry> entries;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string_view item = items[i];
    size_t tab1 = item.find('\t');
    if (tab1 == std::string_view::npos) continue;
    size_t tab2 = item.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    std::string_view added = item.substr(0, tab1);
    std::string_view removed = item.substr(tab1 + 1, tab2 - tab1 - 1);
    // Only the first two tabs separate fields, so a path that contains tabs stays intact.
    std::string path(item.substr(tab2 + 1));
    if (path.empty()) {
      // A rename or copy: the old path, then the new one, as items of their own.
      if (i + 2 >= items.size()) break;
      path = std::string(items[i + 2]);
      // Steps over the old and new path; the loop's own increment then leaves the new path behind.
      // Otherwise a path holding two tabs could be read as an entry.
      i += 2;
    }
    NumstatEntry entry;
    // Binary files have "-" for both counts, which parses as none and becomes 0; the binary flag
    // tells them from an unchanged count.
    entry.added = parse_u32(added).value_or(0);
    entry.removed = parse_u32(removed).value_or(0);
    entry.binary = added == "-";
    entries[path] = entry;
  }
  return entries;
}

std::optional<Commit> parse_log_record(std::string_view record) {
  std::vector<std::string_view> fields;
  // Stops after six separators so that the seventh field, the body, keeps any further 0x1F bytes.
  // Five separators give only six fields, and the record is refused below.
  while (fields.size() < 6) {
    size_t sep = record.find('\x1f');
    if (sep == std::string_view::npos) break;
    fields.push_back(record.substr(0, sep));
    record.remove_prefix(sep + 1);
  }
  fields.push_back(record);
  if (fields.size() < 7) return std::nullopt;
  Commit commit;
  commit.sha = std::string(trim_white_space(fields[0]));
  std::string_view parents = trim_white_space(fields[1]);
  if (!parents.empty()) {
    // A merge lists its parents separated by spaces, and the cut keeps the first one. A root
    // commit has an empty field, which leaves parent unset.
    size_t end = parents.find_first_of(" \t\n");
    commit.parent = std::string(parents.substr(0, end));
  }
  commit.author = std::string(fields[2]);
  commit.author_email = std::string(fields[3]);
  commit.authored_at = std::string(fields[4]);
  commit.subject = std::string(fields[5]);
  commit.body = std::string(fields[6]);
  return commit;
}

std::vector<Commit> log_records(
    std::string_view text, const std::function<std::optional<Commit>(std::string_view)>& parse) {
  std::vector<Commit> commits;
  for (std::string_view piece : nul_pieces(text)) {
    // Output that ends in NUL yields an empty last piece, which must not reach `parse`.
    if (trim_white_space(piece).empty()) continue;
    if (auto commit = parse(piece)) commits.push_back(std::move(*commit));
  }
  return commits;
}

bool changed_file_before(const std::string& a, const std::string& b, const FileTimes& modified) {
  auto time_of = [&](const std::string& path) {
    auto it = modified.find(path);
    return it == modified.end() ? std::chrono::system_clock::time_point{} : it->second;
  };
  auto ta = time_of(a), tb = time_of(b);
  // Equal times fall through to the path, and equal paths give false, so this stays a strict
  // ordering that std::sort can use.
  if (ta != tb) return ta > tb;
  return a < b;
}

}  // namespace nolm::git

#include "store/secret_masking.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "json/writer.h"
#include "records/agent_event.h"

namespace nolm::store {

namespace {

// A value and the form it takes inside a JSON string, both masked.
struct Known {
  std::string plain;
  std::string escaped;
};

// Every pattern is at least this long: values shorter than 6 bytes are not
// remembered, and a value's escaped form is never shorter than it.
constexpr size_t kPrefix = 6;

uint64_t prefix_key(const char* at) {
  uint64_t key = 0;
  std::memcpy(&key, at, kPrefix);
  return key;
}
size_t prefix_bit(uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> 48; }

struct KnownValues {
  std::mutex mutex;           // the secrets lock of the masking list
  std::vector<Known> values;  // longest first; equal lengths in the order remembered
  // The patterns by their first bytes, so one pass over a text tells
  // whether it holds any (guarded by mutex, rebuilt as values are added).
  std::bitset<65536> prefixes;
  std::unordered_map<uint64_t, std::vector<std::string>> by_prefix;
  // A pattern holding the mask's bytes could appear only once another is
  // masked, so a text is then always masked pattern by pattern.
  bool holds_mask_bytes = false;
  std::mutex held_mutex;
  std::map<std::string, std::string, std::less<>> held;  // by block, guarded by held_mutex
};

KnownValues& known_secret_values() {
  static KnownValues* k = new KnownValues();
  return *k;
}

// The value as it stands inside a JSON string: quoted, then unquoted.
std::string json_escaped(std::string_view value) {
  std::string quoted;
  json::TextWriter::append_quoted(quoted, value);
  return quoted.substr(1, quoted.size() - 2);
}

bool replace_all(std::string& text, std::string_view pattern) {
  if (pattern.empty()) return false;
  size_t at = text.find(pattern);
  if (at == std::string::npos) return false;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += kSecretMask;
    from = at + pattern.size();
    at = text.find(pattern, from);
  }
  out.append(text, from);
  text = std::move(out);
  return true;
}

void index_patterns(KnownValues& k) {
  k.prefixes.reset();
  k.by_prefix.clear();
  k.holds_mask_bytes = false;
  for (const auto& value : k.values) {
    for (const std::string* pattern : {&value.plain, &value.escaped}) {
      const uint64_t key = prefix_key(pattern->data());
      k.prefixes.set(prefix_bit(key));
      auto& same = k.by_prefix[key];
      if (std::ranges::find(same, *pattern) == same.end()) same.push_back(*pattern);
      if (pattern->find("\xe2\x80\xa2") != std::string::npos) k.holds_mask_bytes = true;
    }
  }
}

// Whether the text holds a remembered pattern, in one pass. The caller
// holds the list's mutex.
bool holds_any_pattern(const KnownValues& k, std::string_view text) {
  if (text.size() < kPrefix) return false;
  for (size_t at = 0; at + kPrefix <= text.size(); ++at) {
    const uint64_t key = prefix_key(text.data() + at);
    if (!k.prefixes.test(prefix_bit(key))) continue;
    auto same = k.by_prefix.find(key);
    if (same == k.by_prefix.end()) continue;
    for (const auto& pattern : same->second) {
      if (text.substr(at).starts_with(pattern)) return true;
    }
  }
  return false;
}

// The length of the longest tail of `text` that begins a pattern without
// being all of it. The caller holds the list's mutex.
size_t split_value_tail(const std::vector<Known>& values, std::string_view text) {
  size_t longest = 0;
  auto consider = [&](std::string_view pattern) {
    const size_t most = std::min(text.size(), pattern.size() - 1);
    for (size_t n = most; n > longest; --n) {
      if (text.substr(text.size() - n) == pattern.substr(0, n)) {
        longest = n;
        break;
      }
    }
  };
  for (const auto& value : values) {
    consider(value.plain);
    consider(value.escaped);
  }
  return longest;
}

}  // namespace

void remember_secret_value(std::string_view value) {
  if (value.size() < 6) return;
  KnownValues& k = known_secret_values();
  std::lock_guard lock(k.mutex);
  for (const auto& v : k.values) {
    if (v.plain == value) return;
  }
  auto shorter =
      std::ranges::find_if(k.values, [&](const Known& v) { return v.plain.size() < value.size(); });
  k.values.emplace(shorter, Known{std::string(value), json_escaped(value)});
  index_patterns(k);
}

MaskedText mask_secret_values(std::string_view text) {
  MaskedText out{std::string(text), false};
  KnownValues& k = known_secret_values();
  std::lock_guard lock(k.mutex);
  if (!k.holds_mask_bytes && !holds_any_pattern(k, text)) return out;
  for (const auto& value : k.values) {
    if (replace_all(out.text, value.plain)) out.changed = true;
    if (replace_all(out.text, value.escaped)) out.changed = true;
  }
  return out;
}

std::string mask_streamed_piece(const std::string& block, std::string_view piece) {
  KnownValues& k = known_secret_values();
  std::string text;
  {
    std::lock_guard lock(k.held_mutex);
    if (auto it = k.held.find(block); it != k.held.end()) {
      text = std::move(it->second);
      k.held.erase(it);
    }
  }
  text += piece;
  size_t cut = text.size();
  {
    std::lock_guard lock(k.mutex);
    if (k.values.empty()) return text;
    cut -= split_value_tail(k.values, text);
    // A whole value that runs into the held tail is held with it, so no
    // part of it is shown before it can be masked whole.
    for (bool moved = cut < text.size(); moved;) {
      moved = false;
      for (const auto& value : k.values) {
        for (std::string_view pattern :
             {std::string_view(value.plain), std::string_view(value.escaped)}) {
          for (size_t at = text.find(pattern); at != std::string::npos && at < cut;
               at = text.find(pattern, at + 1)) {
            if (at + pattern.size() > cut) {
              cut = at;
              moved = true;
            }
          }
        }
      }
    }
  }
  std::string kept = text.substr(cut);
  text.resize(cut);
  if (!kept.empty()) {
    std::lock_guard lock(k.held_mutex);
    k.held[block] = std::move(kept);
  }
  return mask_secret_values(text).text;
}

std::string take_held_piece(const std::string& block) {
  KnownValues& k = known_secret_values();
  std::string text;
  {
    std::lock_guard lock(k.held_mutex);
    auto it = k.held.find(block);
    if (it == k.held.end()) return text;
    text = std::move(it->second);
    k.held.erase(it);
  }
  return mask_secret_values(text).text;
}

void forget_held_pieces(std::string_view prefix) {
  KnownValues& k = known_secret_values();
  std::lock_guard lock(k.held_mutex);
  for (auto it = k.held.lower_bound(prefix); it != k.held.end() && it->first.starts_with(prefix);) {
    it = k.held.erase(it);
  }
}

bool mentions_secret_value(std::string_view text) {
  KnownValues& k = known_secret_values();
  std::lock_guard lock(k.mutex);
  return holds_any_pattern(k, text);
}

void mask_known_secrets(records::AgentEvent& event) {
  {
    KnownValues& k = known_secret_values();
    std::lock_guard lock(k.mutex);
    if (k.values.empty()) return;
  }
  MaskedText masked = mask_secret_values(records::write_agent_event_payload(event.payload));
  if (!masked.changed) return;
  auto payload = records::read_agent_event_payload(masked.text);
  // A value that matched part of the JSON itself breaks it; the event must
  // still not carry the value, so it keeps no payload content at all.
  event.payload =
      payload ? std::move(*payload) : records::AgentEventPayload(records::Unrecognized{});
}

void forget_secret_values_for_tests() {
  KnownValues& k = known_secret_values();
  {
    std::lock_guard lock(k.mutex);
    k.values.clear();
    index_patterns(k);
  }
  std::lock_guard lock(k.held_mutex);
  k.held.clear();
}

}  // namespace nolm::store

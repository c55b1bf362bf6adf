#include "secrets/secret_masking.h"

#include <mutex>
#include <vector>

#include "json/writer.h"
#include "records/agent_event.h"

namespace nolm::secrets {

namespace {

struct KnownValues {
  std::mutex mutex;  // the secrets lock of the masking list
  std::vector<std::string> values;
};

KnownValues& known() {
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

}  // namespace

void remember_secret_value(std::string_view value) {
  if (value.size() < 6) return;
  KnownValues& k = known();
  std::lock_guard lock(k.mutex);
  for (const auto& v : k.values) {
    if (v == value) return;
  }
  k.values.emplace_back(value);
}

MaskedText mask_secret_values(std::string_view text) {
  MaskedText out{std::string(text), false};
  KnownValues& k = known();
  std::lock_guard lock(k.mutex);
  for (const auto& value : k.values) {
    if (replace_all(out.text, value)) out.changed = true;
    if (replace_all(out.text, json_escaped(value))) out.changed = true;
  }
  return out;
}

void mask_known_secrets(records::AgentEvent& event) {
  {
    KnownValues& k = known();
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
  KnownValues& k = known();
  std::lock_guard lock(k.mutex);
  k.values.clear();
}

}  // namespace nolm::secrets

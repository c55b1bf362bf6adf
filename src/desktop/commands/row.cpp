#include "desktop/commands/row.h"

namespace nolm::desktop_commands::detail {

std::expected<sj::Value, std::string> parse_given(std::string_view args_json) {
  auto parsed = sj::from_str<sj::Value>(args_json);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (parsed->kind() != sj::Value::Kind::Object)
    return std::unexpected(sj::ValueReader(*parsed).invalid_type(sj::Expect{"a map"}).message);
  return std::move(*parsed);
}

const sj::Value* given_value(const sj::Value& given, std::string_view key) {
  if (given.kind() != sj::Value::Kind::Object) return nullptr;
  // The last of a key given twice, as the page's own JSON would keep it.
  const sj::Value* value = nullptr;
  for (const auto& [name, member] : given.members()) {
    if (name == key) value = &member;
  }
  return value;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

}  // namespace nolm::desktop_commands::detail

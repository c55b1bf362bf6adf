#include "harness/codex/records.h"

#include "base/unicode.h"

namespace nolm::codex {

Result<ThreadItem> read_thread_item(const nlohmann::json& value) {
  auto item = json::from_json<ThreadItem>(value);
  if (!item) return std::unexpected(item.error().to_string());
  return std::move(*item);
}

std::optional<std::string> change_kind_label(const std::optional<nlohmann::json>& kind) {
  if (!kind) return std::nullopt;
  if (kind->is_string()) return to_lower_unicode(kind->get<std::string>());
  if (!kind->is_object() || kind->empty()) return std::nullopt;
  // The app server writes {"type": "add"}; older forms name the kind by key.
  auto type = kind->find("type");
  if (type != kind->end() && type->is_string()) return to_lower_unicode(type->get<std::string>());
  // nlohmann's objects keep their keys sorted, so the first is the least.
  return to_lower_unicode(kind->begin().key());
}

records::FileEdit file_edit_of_change(const FileChangeEntry& entry) {
  records::FileEdit edit{
      .path = entry.path, .change = records::FileChange::Update, .unified_diff = entry.diff};
  // The label is lower case: "Add" and {"DELETE":{}} count too.
  auto name = change_kind_label(entry.kind);
  if (name == "add") edit.change = records::FileChange::Add;
  if (name == "delete") edit.change = records::FileChange::Delete;
  return edit;
}

std::vector<Skill> codex_enabled_skills(const nlohmann::json& answer) {
  auto list = json::from_json<SkillsList>(answer);
  std::vector<Skill> out;
  if (!list) return out;
  for (auto& scope : list->data) {
    for (auto& skill : scope.skills) {
      if (skill.enabled) out.push_back(std::move(skill));
    }
  }
  return out;
}

}  // namespace nolm::codex

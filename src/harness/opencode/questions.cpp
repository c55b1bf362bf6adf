/*
 * Translates a form's JSON schema into questions, and the user's answers back into form content.
 * questions_from_form writes an answer map beside the questions, keyed by question text, and
 * opencode_questions_reply needs that same map to find each form key and value again. The two
 * functions share no other state, so the map's keys "key", "values", "multi" and "custom" must
 * stay the same in both.
 */
#include "harness/opencode/questions.h"

#include <algorithm>

#include "base/unicode.h"

namespace nolm::opencode {

namespace {

constexpr std::string_view kCustom = "_custom";

// True also for a property named just "_custom", which then is no question of its own.
bool ends_custom(std::string_view name) {
  return name.size() >= kCustom.size() && name.substr(name.size() - kCustom.size()) == kCustom;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const auto* found = member(object, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// All or nothing: one property of another type, or one with neither title nor description, rejects
// the whole form, so no card shows only part of it.
std::optional<QuestionForm> questions_from_form(const nlohmann::json& params) {
  const auto* schema = member(params, "requestedSchema");
  const auto* properties = schema ? member(*schema, "properties") : nullptr;
  if (!properties || !properties->is_object()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, _] : properties->items()) {
    // A "_custom" property is the free-text partner of another one. It is left out here and looked
    // up by name below.
    if (!ends_custom(name)) names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  // Shorter first, so q2 comes before q10.
  std::ranges::sort(names, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });

  QuestionForm form;
  form.answer_map = nlohmann::json::object();
  for (const auto& name : names) {
    const auto& property = (*properties)[name];
    const auto* type = string_member(property, "type");
    if (!type || (*type != "array" && *type != "string")) return std::nullopt;
    const bool multi = *type == "array";
    const nlohmann::json* choices = nullptr;
    if (multi) {
      // A multiple choice keeps its choices under items.anyOf, a single one under oneOf. A missing
      // list is no error; the question then takes free text.
      const auto* items = member(property, "items");
      choices = items ? member(*items, "anyOf") : nullptr;
    } else {
      choices = member(property, "oneOf");
    }

    records::Question question;
    question.multi_select = multi;
    nlohmann::json values = nlohmann::json::object();
    if (choices && choices->is_array()) {
      for (const auto& choice : *choices) {
        const auto* value = member(choice, "const");
        // A choice needs a "const" to send back and a label to show. The label is its title, or
        // the const itself when that is a string; a choice with neither, such as a bare number, is
        // skipped.
        if (!value) continue;
        std::string label;
        if (const auto* title = string_member(choice, "title")) {
          label = *title;
        } else if (value->is_string()) {
          label = value->get<std::string>();
        } else {
          continue;
        }
        records::QuestionOption option{
            .label = label, .description = std::nullopt, .preview = std::nullopt};
        if (const auto* description = string_member(choice, "description"))
          option.description = *description;
        question.options.push_back(std::move(option));
        values[label] = *value;
      }
    }
    const std::string custom_name = name + std::string(kCustom);
    const bool has_custom = properties->contains(custom_name);
    const auto* description = string_member(property, "description");
    const auto* title = string_member(property, "title");
    if (!description && !title) return std::nullopt;
    question.question = description ? *description : *title;
    if (title) question.header = *title;
    // With no options to pick, typing is the only way to answer, even without a custom property.
    question.free_text = has_custom || question.options.empty();

    // For a property q1 titled "Color" with a choice Red of const "r" and a q1_custom beside it,
    // the entry under "Color" is key "q1", values {"Red":"r"}, multi false, custom "q1_custom".
    form.answer_map[question.question] = {
        {"key", name},
        {"values", std::move(values)},
        {"multi", multi},
        {"custom", has_custom ? nlohmann::json(custom_name) : nlohmann::json(nullptr)}};
    form.questions.push_back(std::move(question));
  }
  return form;
}

nlohmann::json opencode_questions_reply(const nlohmann::json& answer_map,
                                        const std::map<std::string, std::string>& answers) {
  nlohmann::json content = nlohmann::json::object();
  for (const auto& [text, answer] : answers) {
    const auto* entry = member(answer_map, text);
    // Answers to a text the map does not know are passed over.
    if (!entry) continue;
    const auto* key = string_member(*entry, "key");
    if (!key) continue;
    const auto* custom = string_member(*entry, "custom");
    const auto* multi = member(*entry, "multi");
    const bool is_multi = multi && multi->is_boolean() && multi->get<bool>();
    // Static, so that the reference below has a lasting object to bind to when the entry has no
    // values.
    static const nlohmann::json kNoValues = nlohmann::json::object();
    const auto* found_values = member(*entry, "values");
    const auto& values = found_values && found_values->is_object() ? *found_values : kNoValues;

    if (!is_multi) {
      const std::string trimmed(trim_white_space(answer));
      // The trimmed answer is matched against the labels exactly. Otherwise the answer goes out
      // untrimmed, under the custom key if there is one, else under the question's own key.
      if (auto it = values.find(trimmed); it != values.end()) {
        content[*key] = *it;
      } else {
        content[custom ? *custom : *key] = answer;
      }
      continue;
    }
    nlohmann::json picked = nlohmann::json::array();
    std::string unmatched;
    size_t start = 0;
    // With values {"Red":"r"}, "Red, teal" puts "r" in the list and "teal" in the unmatched text.
    // The last piece sets start to size + 1, which ends the loop; an empty answer makes one pass
    // and picks nothing.
    while (start <= answer.size()) {
      size_t comma = answer.find(',', start);
      if (comma == std::string::npos) comma = answer.size();
      const std::string piece(
          trim_white_space(std::string_view(answer).substr(start, comma - start)));
      start = comma + 1;
      if (piece.empty()) continue;
      if (auto it = values.find(piece); it != values.end()) {
        picked.push_back(*it);
      } else {
        if (!unmatched.empty()) unmatched += ", ";
        unmatched += piece;
      }
    }
    content[*key] = std::move(picked);
    if (custom && !unmatched.empty()) content[*custom] = std::move(unmatched);
  }
  return {{"action", "accept"}, {"content", std::move(content)}};
}

}  // namespace nolm::opencode

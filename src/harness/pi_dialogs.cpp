/*
 * Builds the JSON responses to an extension dialog, each carrying the dialog's id.
 */
#include "harness/pi_dialogs.h"

namespace nolm::harness {

nlohmann::json pi_dialog_cancel(const std::string& id) {
  return {{"cancelled", true}, {"id", id}, {"type", "extension_ui_response"}};
}

nlohmann::json pi_dialog_answer(const std::string& method, const std::string& id,
                                const std::map<std::string, std::string>& answers) {
  // Handled first, as begin() of an empty map must not be dereferenced below.
  if (answers.empty()) return pi_dialog_cancel(id);
  // A pi dialog asks one thing; the first answer is taken.
  const std::string& answer = answers.begin()->second;
  // The comparison is exact, so "yes" gives confirmed as false.
  if (method == "confirm")
    return {{"confirmed", answer == "Yes"}, {"id", id}, {"type", "extension_ui_response"}};
  return {{"id", id}, {"type", "extension_ui_response"}, {"value", answer}};
}

}  // namespace nolm::harness

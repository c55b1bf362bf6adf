#pragma once
// The answers to pi's extension dialogs.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace nolm::harness {

// The user dismissed the dialog.
nlohmann::json pi_dialog_cancel(const std::string& id);
// A "confirm" dialog is confirmed by "Yes" alone; any other dialog gets the
// answer text as its value; no answer is the dismissal.
nlohmann::json pi_dialog_answer(const std::string& method, const std::string& id,
                                const std::map<std::string, std::string>& answers);

}  // namespace nolm::harness

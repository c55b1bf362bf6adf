#include "engine/missing_agent.h"

#include "engine/harness_labels.h"
#include "harness/install_hint.h"

namespace nolm::engine {

namespace {

// "a", "a or b", "a, b or c" (and "and" in place of "or" when asked).
std::string listed(const std::vector<std::string>& items, const char* last) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? std::string(" ") + last + " " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string missing_agent_text(const records::HarnessKind& chosen,
                               const std::vector<records::HarnessKind>& installed,
                               AgentChoice choice) {
  const std::string label = chosen.is_unknown() ? std::string(chosen.id()) : harness_label(chosen);
  std::string text =
      label + " isn't installed. " + harness::agent_install_command(chosen) + ", then send again.";
  std::vector<std::string> labels;
  std::vector<std::string> flags;
  for (const auto& other : installed) {
    if (other == chosen) continue;
    labels.push_back(harness_label(other));
    flags.push_back("--harness " + std::string(other.id()));
  }
  if (labels.empty()) return text;
  const bool one = labels.size() == 1;
  text += " " + listed(labels, "and") + (one ? " is" : " are") + " installed here: ";
  switch (choice) {
    case AgentChoice::picker:
      text += std::string(one ? "pick it" : "pick one") + " under Agent in the model picker.";
      break;
    case AgentChoice::flag:
      text += "pass " + listed(flags, "or") + ".";
      break;
    case AgentChoice::draft:
      text += "save the task again with nolm draft new " + listed(flags, "or") + ".";
      break;
  }
  return text;
}

}  // namespace nolm::engine

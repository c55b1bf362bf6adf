#pragma once
// The one table of the panel's control actions: each control and key hands
// the model one of these with the value it holds. Immediate ones change the
// model during the event; deferred ones run after it, and not at all once
// the model is gone.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "main/shell.h"
#include "prefs/prefs.h"

namespace nolm::devaze {

namespace action {
// Immediate.
struct ToggleMenu {
  uint8_t menu;
};
struct ToggleWorktree {};
struct ChooseModelWithEffort {
  std::string model, effort;
};
struct ChooseModel {
  std::string model;
};
struct ChooseStance {
  std::string stance;
};
struct PreviousQuestion {};
struct OpenOwnText {};
struct SkipQuestion {};
struct FlipDetails {};
// Deferred.
struct Send {};
struct ToggleDictation {};
struct RetryDictation {};
struct RemovePiece {
  uint64_t id;
};
struct AttachDroppedFiles {
  std::vector<std::string> paths;
};
struct ChooseProject {
  std::string path;
};
struct ChooseHarness {
  std::string harness;
};
struct ChoosePlacement {
  Placement placement;
};
struct SetMode {
  Mode mode;
};
struct Summon {};
struct AnswerPermission {
  std::string option_id;
};
struct SendAnswers {};
struct Capture {};
struct Hide {};
struct CancelAndHide {};
struct MoveTextIntoDraft {};
struct TargetTask {
  std::optional<std::string> session_id;
};
struct NewTask {};
struct MoveHighlight {
  int step;
};
struct Dismiss {
  std::optional<std::string> session_id;
};
struct SelectRequests {
  std::string session_id;
};
struct OpenSession {
  std::string session_id;
};
struct ShowSession {
  std::string session_id;
};
struct ShowActivitySession {
  std::string session_id;
};
struct PillHover {
  bool hovering;
};
struct PanelHover {
  bool inside;
};
struct ResizeWindow {
  OwnWindow window;
  float w, h;
};
struct ToggleTaskList {};
}  // namespace action

using ControlAction = std::variant<
    action::ToggleMenu, action::ToggleWorktree, action::ChooseModelWithEffort, action::ChooseModel,
    action::ChooseStance, action::PreviousQuestion, action::OpenOwnText, action::SkipQuestion,
    action::FlipDetails, action::Send, action::ToggleDictation, action::RetryDictation,
    action::RemovePiece, action::AttachDroppedFiles, action::ChooseProject, action::ChooseHarness,
    action::ChoosePlacement, action::SetMode, action::Summon, action::AnswerPermission,
    action::SendAnswers, action::Capture, action::Hide, action::CancelAndHide,
    action::MoveTextIntoDraft, action::TargetTask, action::NewTask, action::MoveHighlight,
    action::Dismiss, action::SelectRequests, action::OpenSession, action::ShowSession,
    action::ShowActivitySession, action::PillHover, action::PanelHover, action::ResizeWindow,
    action::ToggleTaskList>;

// The first nine alternatives act at once.
inline bool is_deferred(const ControlAction& a) { return a.index() >= 9; }

}  // namespace nolm::devaze

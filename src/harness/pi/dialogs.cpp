/*
 * Turns the dialogs that pi extensions ask for into question cards and the user's answers into
 * lines for pi. A process-wide registry maps a session id to its PiDesk, and each desk points to a
 * table of pending requests. A dialog is parked in that table before its card is shown, and
 * whoever takes the entry out, be it an answer, a stop or the session's end, is the one to settle
 * it. Two flags, interrupted and ended, are checked under the table's lock to order these against
 * each other. No lock is held across a co_await.
 */
#include "harness/pi/dialogs.h"

#include <mutex>

#include "base/log.h"

namespace nolm::pi {

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, PiDesk> desks;  // guarded by lock
  // Each registration takes the next number, which tells two desks with the same session id apart.
  std::atomic<uint64_t> next{1};
};
Registry& registry() {
  // Never freed, so the registry can still be used by code that runs while static objects are
  // destroyed at exit.
  static auto* r = new Registry;
  return *r;
}

constexpr std::string_view kMethodKey = "piDialogMethod";

// The marker that park_pi_dialog writes tells a dialog from other entries in the same table;
// nullopt means that the entry is not a pi dialog.
std::optional<std::string> dialog_method(const claude_code::PendingPermission& entry) {
  if (!entry.reply_ref || !entry.reply_ref->is_object()) return std::nullopt;
  auto it = entry.reply_ref->find(kMethodKey);
  if (it == entry.reply_ref->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Empties the table under a single lock, so no entry can go to two takers, and the caller can then
// send and wait without holding it.
std::vector<std::pair<std::string, claude_code::PendingPermission>> take_all(
    claude_code::PendingPermissions& pending) {
  std::vector<std::pair<std::string, claude_code::PendingPermission>> out;
  std::lock_guard guard(pending.mutex);
  for (auto& [id, entry] : pending.entries) out.emplace_back(id, std::move(entry));
  pending.entries.clear();
  return out;
}

records::PermissionDecided decided(std::string request_id, std::string tool_use_id,
                                   records::PermissionBehavior behavior, std::string label,
                                   bool automatic) {
  records::PermissionDecided d;
  d.request_id = std::move(request_id);
  d.tool_use_id = std::move(tool_use_id);
  d.behavior = behavior;
  d.label = std::move(label);
  d.automatic = automatic;
  return d;
}

}  // namespace

uint64_t register_pi_session(std::string session_id, PiRpc rpc,
                             std::shared_ptr<claude_code::PendingPermissions> pending,
                             ShowEvent show) {
  auto& r = registry();
  uint64_t number = r.next.fetch_add(1);
  // session_id is copied here and not moved, because it is still needed as the map key below.
  PiDesk desk{session_id,
              std::move(rpc),
              std::move(pending),
              std::move(show),
              std::make_shared<std::atomic<bool>>(false),
              number};
  std::lock_guard guard(r.lock);
  // A second registration under the same id replaces the first. Its new number keeps a late
  // end_pi_session of the older one from removing it.
  r.desks.insert_or_assign(std::move(session_id), std::move(desk));
  return number;
}

std::optional<PiDesk> find_pi_desk(const std::string& session_id) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.desks.find(session_id);
  if (it == r.desks.end()) return std::nullopt;
  // Hands out a copy, so the caller needs no lock afterwards. Copies share the pending table and
  // the ended flag through their pointers, so a flag set through one is seen by all.
  return it->second;
}

std::optional<std::tuple<std::string, PiDialog, std::vector<records::Question>>> pi_dialog_card(
    const event::ExtensionUiRequest& request) {
  const std::string& method = request.method;
  if (method != "input" && method != "confirm" && method != "select" && method != "editor") {
    return std::nullopt;
  }
  records::Question q;
  if (request.title && request.message) {
    // The title "Delete?" with the message "3 files" becomes the two texts with an empty line
    // between them.
    q.question = *request.title + "\n\n" + *request.message;
  } else if (request.title || request.message) {
    q.question = request.title ? *request.title : *request.message;
  } else {
    q.question = "The extension is asking for a " + method;
  }
  if (method == "select" && request.options) {
    for (const auto& option : *request.options) {
      // A choice that is no string is shown as its JSON text, so the number 3 becomes "3".
      q.options.push_back({option.is_string() ? option.get<std::string>() : option.dump(),
                           std::nullopt, std::nullopt});
    }
  } else if (method == "confirm") {
    q.options = {{"Yes", std::nullopt, std::nullopt}, {"No", std::nullopt, std::nullopt}};
  }
  q.multi_select = false;
  // Covers input and editor, and also a select that came without choices, which would otherwise
  // leave nothing to answer with.
  q.free_text = q.options.empty();
  return std::tuple{request.id, PiDialog{request.id, method}, std::vector{std::move(q)}};
}

bool park_pi_dialog(const PiRpc& rpc, claude_code::PendingPermissions& pending,
                    const std::string& request_id, const PiDialog& dialog) {
  std::lock_guard guard(pending.mutex);
  // Checked under the table's lock. stop_pi_dialogs sets the flag before it empties the table, so
  // a dialog either sees the flag here or is in the table in time to be taken.
  if (rpc.was_interrupted()) return false;
  claude_code::PendingPermission entry;
  entry.tool_use_id = dialog.tool_use_id;
  entry.tool_name = "pi_dialog";
  entry.reply_ref = nlohmann::json{{kMethodKey, dialog.method}};
  pending.entries.insert_or_assign(request_id, std::move(entry));
  return true;
}

asio::awaitable<void> open_pi_dialog(
    const PiRpc& rpc, const PiDesk* desk, const event::ExtensionUiRequest& request,
    std::function<asio::awaitable<void>(std::string)> unsupported) {
  const std::string& method = request.method;
  // These methods get no card and no reply.
  if (method == "notify" || method == "setStatus" || method == "setWidget" ||
      method == "setTitle" || method == "set_editor_text") {
    co_return;
  }
  auto card = pi_dialog_card(request);
  // A method without a card is still answered with a cancel, after the callback has been told, so
  // that pi gets a reply to its request.
  if (!card) {
    if (unsupported) {
      std::string title = request.title ? *request.title : method;
      co_await unsupported(std::move(title));
    }
    (void)rpc.send_line(pi_dialog_cancel(request.id));
    co_return;
  }
  auto& [request_id, dialog, questions] = *card;
  // Parking comes before showing: an answer can arrive as soon as the card is visible and must
  // find its entry. Without a desk, or after an interrupt, the dialog is cancelled at once.
  if (!desk || !park_pi_dialog(rpc, *desk->pending, request_id, dialog)) {
    (void)rpc.send_line(pi_dialog_cancel(request_id));
    co_return;
  }
  if (desk->show) {
    // This card hides the outer one, but questions still refers into the outer card and is moved
    // out of it here.
    records::AgentEventPayload card =
        records::QuestionsAsked{request_id, request_id, std::move(questions)};
    co_await desk->show(std::move(card));
  }
}

asio::awaitable<Result<>> answer_pi_permission(const PiDesk& desk, const std::string& request_id,
                                               const std::map<std::string, std::string>& answers) {
  claude_code::PendingPermission entry;
  std::optional<std::string> method;
  {
    std::lock_guard guard(desk.pending->mutex);
    // Read under the same lock that guards the entries, so an answer cannot slip in between the
    // session's end and the emptying of its table.
    if (desk.ended->load()) {
      co_return std::unexpected(std::string("that pi session is no longer running"));
    }
    auto it = desk.pending->entries.find(request_id);
    if (it == desk.pending->entries.end()) {
      co_return std::unexpected("no pending permission request " + request_id);
    }
    // Taken out before anything is sent, so a second answer to the same request finds no entry and
    // pi is not answered twice.
    entry = std::move(it->second);
    desk.pending->entries.erase(it);
    method = dialog_method(entry);
  }
  if (!method) co_return std::unexpected(std::string("that request did not come from a pi dialog"));
  auto line = pi_dialog_answer(*method, request_id, answers);
  CO_TRY_VOID(desk.rpc.send_line(line));
  if (desk.show) {
    // The behavior is Allow even when there are no answers; only the label tells "Skipped" from
    // "Answered".
    records::AgentEventPayload closing =
        decided(request_id, entry.tool_use_id, records::PermissionBehavior::Allow,
                answers.empty() ? "Skipped" : "Answered", false);
    co_await desk.show(std::move(closing));
  }
  co_return Result<>{};
}

// Only closes the card, as an automatic Deny, and sends nothing to pi. A stop sends its cancel
// lines itself, and the end of a session sends none.
asio::awaitable<void> retire_pi_dialog(const PiDesk& desk, std::string request_id,
                                       std::string tool_use_id, std::string label) {
  if (!desk.show) co_return;
  records::AgentEventPayload payload =
      decided(std::move(request_id), std::move(tool_use_id), records::PermissionBehavior::Deny,
              std::move(label), true);
  co_await desk.show(std::move(payload));
}

asio::awaitable<void> stop_pi_dialogs(const PiDesk& desk) {
  // Has to come before the table is emptied; the other way round, a dialog could be parked in
  // between and stay behind.
  desk.rpc.set_interrupted();
  auto taken = take_all(*desk.pending);
  for (const auto& [id, entry] : taken) {
    // Entries that are not dialogs get no cancel line but are still retired in the loop below.
    if (!dialog_method(entry)) continue;
    // A failed send is only logged, so the remaining dialogs are still cancelled and their cards
    // closed.
    if (auto sent = desk.rpc.send_line(pi_dialog_cancel(id)); !sent) {
      log_line("[pi] could not cancel dialog " + log_safe(id) + ": " + log_safe(sent.error()));
    }
  }
  // A second loop, so that the cancel lines have gone out before the first wait on the interface.
  for (auto& [id, entry] : taken) co_await retire_pi_dialog(desk, id, entry.tool_use_id, "Stopped");
}

asio::awaitable<void> end_pi_session(const std::string& session_id, uint64_t registration) {
  auto desk = find_pi_desk(session_id);
  // An end that belongs to an older registration stops here and leaves the newer session's dialogs
  // alone.
  if (!desk || desk->registration != registration) co_return;
  // An answer checks the flag and takes its dialog under the table's lock,
  // so it either finds the end or leaves nothing here to retire.
  desk->ended->store(true);
  auto taken = take_all(*desk->pending);
  for (auto& [id, entry] : taken) co_await retire_pi_dialog(*desk, id, entry.tool_use_id, "Ended");
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.desks.find(session_id);
  // Checked again because the waits above give another session time to register under this id. If
  // registration 4 ends while 5 has taken its place, the desk of 5 stays.
  if (it != r.desks.end() && it->second.registration == registration) r.desks.erase(it);
}

}  // namespace nolm::pi

/*
 * Turns one message into agent input in a fixed order: prepare attachments, take notes, compose
 * the text, look up a Codex skill, write the log, then deliver. Nothing is logged until the steps
 * that can refuse the message have passed, and nothing is delivered until the log has it. What was
 * taken from the session's memories is held by a guard that gives it back on every early return.
 * Delivery branches on the link's type, and TurnProgress tells the caller how far a failed start
 * came.
 */
#include "engine/turn_start.h"

#include "engine/opencode_session.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "bots/chat_opening.h"
#include "bots/learn/turn_facts.h"
#include "bots/session_notes.h"
#include "engine/codex_session.h"
#include "engine/fx_session.h"
#include "engine/grok_session.h"
#include "engine/harness_labels.h"
#include "engine/pi_session.h"
#include "engine/recording.h"
#include "engine/turn_memory.h"
#include "engine/turn_settings.h"
#include "harness/fx/controls.h"
#include "harness/fx/session.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "store/session_log_reader.h"
#include "store/unfinished.h"

namespace nolm::engine {

namespace fs = std::filesystem;

namespace {

// The notes taken and the turn origin noted, handed back unless cleared.
class NotesGuard {
 public:
  explicit NotesGuard(std::string session_id) : session_id_(std::move(session_id)) {}
  // Runs on every way out of start_turn, including the hidden returns of the CO_TRY macros, so a
  // new early return needs no handling of its own. Both undo steps are skipped after clear().
  ~NotesGuard() {
    if (cleared_) return;
    if (notes_) bots::offer_handoff(session_id_, *notes_);
    if (origin_) bots::forget_last_owed_reply(session_id_);
  }
  // Called once the notes are taken; `origin` is what note_turn_input answered, and false leaves
  // the owed replies alone.
  void hold(std::optional<std::string> notes, bool origin) {
    notes_ = std::move(notes);
    origin_ = origin;
  }
  void clear() { cleared_ = true; }

 private:
  std::string session_id_;
  std::optional<std::string> notes_;
  bool origin_ = false;
  bool cleared_ = false;
};

bool is_harness(const HarnessKind& harness, HarnessKind::Kind kind) {
  return harness.kind() == kind;
}

// Only a child started as a compaction run compacts; any other fx child
// gets "/compact" as a prompt of its own.
bool fx_can_compact(const AgentLink& link) {
  const auto* fx = std::get_if<FxLink>(&link);
  return fx && fx->session && fx->session->started_to_compact;
}

// Without images the content is a plain string. With images it is an array, text block first, and
// an empty text gets no block: "hi" with one image gives two blocks, "" with one image gives one.
nlohmann::json claude_user_line(const std::string& text, const std::vector<AttachedImage>& images) {
  nlohmann::json content;
  if (images.empty()) {
    content = text;
  } else {
    content = nlohmann::json::array();
    if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
    for (const auto& image : images) {
      content.push_back(
          {{"type", "image"},
           {"source",
            {{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data}}}});
    }
  }
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
}

// Clears aside and continueAt of a queued message's session.
asio::awaitable<void> clear_aside(std::string session_id) {
  store::IndexEditor edit = [&session_id](store::SessionList& list) {  // trivial-capture
    auto entry = std::ranges::find(list, session_id, &records::SessionIndexItem::session_id);
    if (entry == list.end()) return store::IndexChange::Discard;
    // Discard spares a write for the usual session that is neither aside nor waiting.
    if (!entry->aside && !entry->continue_at) return store::IndexChange::Discard;
    entry->aside = false;
    entry->continue_at.reset();
    entry->continue_off = false;
    return store::IndexChange::Save;
  };
  auto changed = co_await store::change_index(std::move(edit));
  // Logged and not returned: a failed index write must not stop the queued message from being
  // recorded.
  if (!changed) log_line("[clear aside err] " + log_safe(changed.error()));
}

asio::awaitable<FaultResult<>> record_event(const TurnTarget& target,
                                            records::AgentEventPayload payload,
                                            events::EventSink& sink) {
  // The sequence is 0 here because the number comes from the session's counter, which
  // record_numbered gets along with the event.
  auto event = records::new_agent_event(target.session_id, target.harness, 0, std::nullopt,
                                        std::nullopt, std::move(payload));
  CO_TRY_DISCARD(co_await record_numbered(target.next_seq, std::move(event), sink));
  co_return FaultResult<>{};
}

// `request_failed` marks a failure of an awaited request to the agent. The
// awaited requests (Codex's "turn/start" and "turn/steer", pi's prompt,
// Grok's interject, OpenCode's "_session/steering") come with their JSON-RPC
// and pi clients; until then those harnesses answer that they take no input
// through this build, which is no request failure.
asio::awaitable<FaultResult<>> deliver(const TurnTarget& target, const std::string& text,
                                       std::vector<AttachedImage> images, bool steer,
                                       const CodexMessage& codex_message, bool& request_failed) {
  // Reset first, so that a true value afterwards speaks of this delivery and no earlier one.
  request_failed = false;
  const AgentLink& link = *target.link;
  if (std::holds_alternative<ClaudeLink>(link)) {
    // Claude gets one JSON line whether or not the message steers; `steer` has no part in this
    // branch.
    auto writer = CO_TRY(require_harness_control(link));
    auto line = claude_user_line(text, images);
    co_return co_await send_to_agent(writer, line);
  }
  if (const auto* opencode = std::get_if<OpenCodeLink>(&link)) {
    if (opencode->agent)
      co_return co_await deliver_opencode(*opencode, text, std::move(images), steer,
                                          request_failed);
    // Without an agent client the prompt is written and not awaited, so this path never sets
    // request_failed.
    co_return co_await send_prompt(opencode->prompt, text, std::move(images));
  }
  if (const auto* codex = std::get_if<CodexLink>(&link)) {
    // Codex is given the stored image copies by path, and its text comes from codex_message;
    // `text`, with notes and sent-from line already joined in, is not used here.
    std::vector<std::string> paths;
    for (const auto& image : images) paths.push_back(image.path);
    co_return co_await deliver_codex(*codex, codex_message, paths, request_failed);
  }
  if (const auto* grok = std::get_if<GrokLink>(&link)) {
    co_return co_await deliver_grok(*grok, text, images, steer, request_failed);
  }
  if (const auto* fx = std::get_if<FxLink>(&link)) {
    if (!fx->session)
      co_return std::unexpected(std::string("this control is not wired for this harness"));
    co_return fx::fx_send_prompt(*fx->session, text);
  }
  // pi does not get here from start_turn, which returns from its own branch before calling
  // deliver.
  co_return std::unexpected(harness_label(target.harness) +
                            " takes no input through this build yet");
}

// The tokens in use that the session's last turns recorded, when known.
asio::awaitable<std::optional<uint64_t>> context_tokens_in_use(const TurnTarget& target) {
  // Eight turns bound the read. A failed read answers the same as an unknown count, so compaction
  // goes ahead without the number.
  auto page = co_await store::read_recent_turns(target.session_id, std::nullopt, 8);
  if (!page) co_return std::nullopt;
  co_return context_usage(page->events).used_tokens;
}

}  // namespace

// The target points at the agent's link, so the agent must outlive each use of it, including all
// the time start_turn is suspended.
TurnTarget turn_target(const RunningAgent& agent) {
  return {agent.harness, agent.session_id, &agent.link, agent.next_seq};
}

asio::awaitable<FaultResult<TurnInput>> start_turn(TurnTarget target, TurnMessage message,
                                                   TurnFlags flags, events::EventSink& sink,
                                                   TurnProgress& progress) {
  using Kind = HarnessKind::Kind;
  // Comes before any note is taken, so a bad attachment fails the start with nothing to hand back.
  auto prepared_or = co_await prepare_attachments(target.harness, target.session_id, message.text,
                                                  message.attachments);
  auto prepared = CO_TRY(std::move(prepared_or));
  const std::string& merged = prepared.text;
  // Tests the untrimmed text, unlike the next line: " /compact" is no command but does ask for
  // compaction, while "/compact now" is a command and no compaction.
  const bool command = !merged.empty() && merged.front() == '/';
  const bool asks_compaction = trim_white_space(merged) == "/compact" && prepared.images.empty();
  const bool fx = is_harness(target.harness, Kind::Fx);
  const bool codex = is_harness(target.harness, Kind::Codex);
  const bool pi = is_harness(target.harness, Kind::Pi);
  // For a harness not named here "/compact" stays an ordinary command and is sent as text. fx also
  // needs a delivery and a child started for compaction.
  const bool compaction =
      asks_compaction && (codex || pi || (fx && flags.deliver && fx_can_compact(*target.link)));

  NotesGuard guard(target.session_id);
  std::optional<std::string> notes;
  // A note in front would keep a command from being the first thing the agent reads, so commands
  // go without one and the notes stay pending. fx and Codex are exempt: fx gets the command first,
  // Codex gets the notes as a separate item.
  if (flags.deliver && !compaction && (!command || fx || codex)) {
    notes = co_await take_roster_note(target.session_id);
  }
  // Held even without notes, because note_turn_input may have noted an origin that a failed start
  // must take back.
  guard.hold(notes, bots::note_turn_input(target.session_id, message.from));

  std::string agent_text = join_roster_note(notes, merged, fx && command);
  std::optional<std::string> sent_line;
  // Left off for messages with a sender in `from`, for commands, whose arguments it would join,
  // and for kickoffs. is_kickoff just asks here; take_kickoff below uses the kickoff up.
  if (message.sent_from && !message.from && !command &&
      !bots::is_kickoff(target.session_id, message.text)) {
    if (auto label = device_label(message.sent_from->device)) {
      std::string line = message.sent_from->sent_at ? "[sent from " + std::string(*label) + ", " +
                                                          *message.sent_from->sent_at + "]"
                                                    : "[sent from " + std::string(*label) + "]";
      // The line goes last, after a blank line, or stands alone when there is no other text.
      // sent_line keeps a copy for Codex, which takes it apart from the text.
      agent_text = agent_text.empty() ? line : agent_text + "\n\n" + line;
      sent_line = std::move(line);
    }
  }

  // The skill a command names is asked for before anything is recorded: a
  // Codex that cannot say fails the turn start with nothing in the log.
  std::optional<nlohmann::json> skill;
  if (const auto* codex_link = std::get_if<CodexLink>(target.link);
      codex_link && flags.deliver && !compaction) {
    auto found_or = co_await codex_message_skill(*codex_link, merged);
    skill = CO_TRY(std::move(found_or));
  }

  // A retried message skips all of this, so its openings, kickoff and user_message are not handled
  // twice.
  if (!message.recorded) {
    // Openings the log did not take stay owed for the next turn start.
    auto openings = bots::take_opening_messages(target.session_id);
    // Openings are logged ahead of the user message, so the log reads in the order of the
    // conversation.
    for (size_t i = 0; i < openings.size(); ++i) {
      records::AgentEventPayload said =
          records::AssistantText{.block = std::nullopt, .text = openings[i]};
      auto recorded = co_await record_event(target, std::move(said), sink);
      if (!recorded) {
        // Drops the ones already logged and returns the rest: if the second of three fails, i is
        // 1, the first is erased, and the second and third stay owed.
        openings.erase(openings.begin(), openings.begin() + static_cast<ptrdiff_t>(i));
        bots::return_opening_messages(target.session_id, std::move(openings));
        co_return std::unexpected(recorded.error());
      }
    }
    const bool kickoff = bots::take_kickoff(target.session_id, message.text);
    // Gets the text as typed, while the log entry below gets the merged text with the attachment
    // lines.
    bots::note_turn_message(target.session_id, message.text, message.from, kickoff);
    records::UserMessage user;
    user.text = merged;
    // Copies the paths while prepared.images is still whole; the delivery at the end moves it
    // away.
    for (const auto& image : prepared.images) {
      user.images.push_back(
          {.path = image.path, .url = std::nullopt, .mime_type = image.media_type});
    }
    user.issues = message.issues;
    user.baseline = message.baseline;
    user.queued = flags.queued;
    user.from = message.from;
    user.kickoff = kickoff;
    if (flags.queued) co_await clear_aside(target.session_id);
    records::AgentEventPayload user_payload = std::move(user);
    CO_TRY_VOID(co_await record_event(target, std::move(user_payload), sink));
    // Set right after the write, so a later failure tells the caller that the message is in the
    // log already.
    progress.recorded = true;
    // Waits for the log write: had that failed, the unfinished note would still be there.
    if (prepared.note) co_await store::clear_unfinished(*prepared.note);
  }

  // The caller gets the composed text and no agent is contacted. The noted origin is kept, since
  // the turn counts as started.
  if (!flags.deliver) {
    guard.clear();
    co_return TurnInput{.agent_text = std::move(agent_text), .turn_started = true};
  }
  // No notes were taken for a compaction, so on failure the guard has at most the origin to undo.
  if (const auto* codex_link = std::get_if<CodexLink>(target.link); compaction && codex_link) {
    auto compacted = co_await compact_codex(*codex_link);
    if (!compacted) {
      progress.request_failed = true;
      co_return std::unexpected(compacted.error());
    }
    guard.clear();
    co_return TurnInput{.agent_text = std::move(agent_text), .turn_started = true};
  }
  // Handled apart from deliver(), whose result has no room for pi's answer on whether a turn
  // follows.
  if (const auto* pi_link = std::get_if<PiLink>(target.link)) {
    if (compaction) {
      auto compacted = co_await compact_pi(*pi_link);
      if (!compacted) {
        progress.request_failed = true;
        co_return std::unexpected(compacted.error());
      }
      guard.clear();
      // pi's reply comes once the compaction is over: no turn follows.
      co_return TurnInput{.agent_text = std::move(agent_text), .turn_started = false};
    }
    auto follows_or = co_await deliver_pi(*pi_link, agent_text, prepared.images, flags.steer,
                                          progress.request_failed);
    // A failure returns here with the guard still armed, which puts the notes back for the next
    // try.
    auto follows = CO_TRY(std::move(follows_or));
    guard.clear();
    // pi may deal with a prompt itself ("handled"): then no turn follows.
    co_return TurnInput{.agent_text = std::move(agent_text), .turn_started = follows};
  }
  if (const auto* fx_link = std::get_if<FxLink>(target.link); compaction && fx_link) {
    if (!fx_link->session)
      co_return std::unexpected(std::string("this control is not wired for this harness"));
    // The count comes from the session's log and may be unknown, which is passed on as it is.
    auto in_use = co_await context_tokens_in_use(target);
    auto compacted = fx::fx_compact_turn(*fx_link->session, in_use);
    if (!compacted) {
      progress.request_failed = true;
      co_return std::unexpected(compacted.error());
    }
    guard.clear();
    co_return TurnInput{.agent_text = std::move(agent_text), .turn_started = true};
  }
  // `compaction` was decided by the harness and the branches above by the link, so this catches a
  // pair that does not match instead of sending "/compact" as text.
  if (compaction) {
    co_return std::unexpected(harness_label(target.harness) + " compaction comes with its harness");
  }
  // Codex takes the message, the notes and the sent-from line as items of
  // their own (a skill a command names must stay the first).
  CodexMessage codex_message{
      .text = merged, .notes = notes, .sent_line = sent_line, .skill = std::move(skill)};
  CO_TRY_VOID(co_await deliver(target, agent_text, std::move(prepared.images), flags.steer,
                               codex_message, progress.request_failed));
  // Cleared after the delivery succeeded and not before, since until then the notes may still have
  // to go back.
  guard.clear();
  co_return TurnInput{.agent_text = std::move(agent_text), .turn_started = true};
}

// Success means the request was written, not that the agent took it. The text block is always
// there, even when empty, unlike in claude_user_line. fetch_add answers the old value: a counter
// at 5 sends id 5 and leaves 6 for the next request.
asio::awaitable<FaultResult<>> send_prompt(const PromptLink& link, std::string text,
                                           std::vector<AttachedImage> images) {
  auto blocks = nlohmann::json::array();
  blocks.push_back({{"type", "text"}, {"text", std::move(text)}});
  for (const auto& image : images) {
    blocks.push_back({{"type", "image"}, {"mimeType", image.media_type}, {"data", image.data}});
  }
  nlohmann::json request = {{"jsonrpc", "2.0"},
                            {"id", link.next_request_id->fetch_add(1)},
                            {"method", "session/prompt"},
                            {"params", {{"sessionId", link.agent_session_id}, {"prompt", blocks}}}};
  co_return co_await send_to_agent(link.writer, request);
}

}  // namespace nolm::engine

#include "engine/recording.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "engine/live_sessions.h"
#include "engine/log_appender.h"
#include "engine/turn_memory.h"
#include "events/event_delivery.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "push/push_event.h"
#include "store/agent_event_lines.h"
#include "store/secret_masking.h"
#include "store/session_log.h"

namespace nolm::engine {

struct StreamedBlock {
  std::string subagent;  // empty for the agent itself
  records::BlockRef block;
  bool thinking = false;
  std::string text;
};

struct StreamedText {
  std::vector<StreamedBlock> blocks;
};

namespace {

// Masks, appends unless shown only, then shows; the caller holds the order.
// A running agent's appender takes the line made for the secret check.
// An event the log could not take is shown all the same, and the answer is
// the append's failure.
asio::awaitable<FaultResult<records::AgentEvent>> store_and_show(records::AgentEvent event,
                                                                 events::EventSink& sink,
                                                                 LogAppender* log,
                                                                 LogForm for_log = nullptr) {
  FaultResult<> appended;
  if (is_shown_only(event.payload)) {
    store::mask_known_secrets(event);
  } else if (log && !for_log) {
    // The log line holds the payload's text as masking writes it, so a line
    // with no remembered value in it means a payload with none to mask.
    std::string line = store::agent_event_line(event);
    if (store::mentions_secret_value(line)) {
      store::mask_known_secrets(event);
      line = store::agent_event_line(event);
    }
    appended = co_await log->append_line(event.session_id, std::move(line));
  } else {
    store::mask_known_secrets(event);
    // Only a log form needs a copy of its own.
    std::optional<records::AgentEvent> changed;
    if (for_log) for_log(changed.emplace(event));
    if (log) {
      appended = co_await log->append(*changed);
    } else {
      records::AgentEvent logged = changed ? std::move(*changed) : event;
      appended = co_await store::append_session_event(std::move(logged));
    }
  }
  // The pushed value costs more than the rest of recording: built only when
  // someone receives it.
  if (events::heard(sink)) sink.emit("agent_event", records::agent_event_to_value(event));
  if (!appended) co_return std::unexpected(appended.error());
  co_return event;
}

std::string subagent_of(const records::AgentEvent& event) {
  return event.subagent ? event.subagent->id : std::string();
}

// A streamed block by session, subagent, message and position.
std::string block_key(const std::string& session_id, const std::string& subagent,
                      const records::BlockRef& block, char kind) {
  return session_id + '\n' + subagent + '\n' + block.message_id + '\n' +
         std::to_string(block.index) + '\n' + kind;
}
std::string block_key(const records::AgentEvent& event, const records::BlockRef& block, char kind) {
  return block_key(event.session_id, subagent_of(event), block, kind);
}

// Keeps the shown text of streamed blocks until their whole text is recorded.
void note_streamed(EventCounter& counter, const records::AgentEvent& event) {
  if (!counter.streamed) counter.streamed = std::make_shared<StreamedText>();
  auto& blocks = counter.streamed->blocks;
  const std::string subagent = subagent_of(event);
  auto same = [&](const records::BlockRef& block) {
    return [&subagent, &block](const StreamedBlock& b) {
      return b.subagent == subagent && b.block == block;
    };
  };
  auto recorded = [&](const std::optional<records::BlockRef>& block) {
    // A whole text that names no block stands for what streamed before it.
    if (block) {
      std::erase_if(blocks, same(*block));
    } else {
      std::erase_if(blocks, [&](const StreamedBlock& b) { return b.subagent == subagent; });
    }
  };
  if (const auto* delta = std::get_if<records::Delta>(&event.payload)) {
    if (const auto* start = std::get_if<records::BlockStart>(delta)) {
      std::erase_if(blocks, same(start->block));
      if (std::holds_alternative<records::block_type::ToolUse>(start->block_type)) return;
      blocks.push_back({subagent, start->block,
                        std::holds_alternative<records::block_type::Thinking>(start->block_type),
                        std::string()});
    } else if (const auto* piece = std::get_if<records::TextDelta>(delta)) {
      auto at = std::find_if(blocks.begin(), blocks.end(), same(piece->block));
      // Its start came before this server did: text, as the page reads it.
      if (at == blocks.end()) {
        blocks.push_back(StreamedBlock{.subagent = subagent, .block = piece->block});
        at = std::prev(blocks.end());
      }
      at->text += piece->text;
    }
  } else if (const auto* text = std::get_if<records::AssistantText>(&event.payload)) {
    recorded(text->block);
  } else if (const auto* reasoning = std::get_if<records::Reasoning>(&event.payload)) {
    recorded(reasoning->block);
  } else if (std::holds_alternative<records::TurnCompleted>(event.payload) && !event.subagent) {
    blocks.clear();
  }
}

// A remembered value split between two pieces of a block is held back until
// the rest arrives; a block's end first shows what was held. Answers the
// pieces to show before `event`.
std::vector<records::DeltaEvent> hold_split_values(records::AgentEvent& event) {
  std::vector<records::DeltaEvent> before;
  if (std::holds_alternative<records::TurnCompleted>(event.payload) && !event.subagent) {
    store::forget_held_pieces(event.session_id + '\n');
  }
  auto* delta = std::get_if<records::Delta>(&event.payload);
  if (!delta) return before;
  if (auto* text = std::get_if<records::TextDelta>(delta)) {
    text->text = store::mask_streamed_piece(block_key(event, text->block, 't'), text->text);
  } else if (auto* input = std::get_if<records::InputDelta>(delta)) {
    input->partial_json =
        store::mask_streamed_piece(block_key(event, input->block, 'i'), input->partial_json);
  } else if (auto* stop = std::get_if<records::BlockStop>(delta)) {
    if (auto held = store::take_held_piece(block_key(event, stop->block, 't')); !held.empty()) {
      before.emplace_back(records::TextDelta{stop->block, std::move(held)});
    }
    if (auto held = store::take_held_piece(block_key(event, stop->block, 'i')); !held.empty()) {
      before.emplace_back(records::InputDelta{stop->block, std::move(held)});
    }
  }
  return before;
}

// Numbers, masks and shows `event`, then appends it unless shown only: an
// event added from outside the agent stays shown when its log cannot take it.
asio::awaitable<Result<records::AgentEvent>> show_then_store(SharedCounter counter,
                                                             records::AgentEvent event,
                                                             events::EventSink& sink,
                                                             bool keep_open) {
  auto order = co_await counter->order.lock();
  if (counter->closed.load()) co_return std::unexpected("unknown session " + event.session_id);
  if (!keep_open) {
    // Without an agent the number follows the log, which another process
    // may have added to. A number already taken stays taken: an error's
    // number is taken before its line goes in, and an agent's failed
    // append was shown with its number.
    auto next_or = co_await store::next_event_seq(event.session_id);
    auto next = CO_TRY(std::move(next_or));
    uint64_t held = counter->next.load();
    while (held < next && !counter->next.compare_exchange_weak(held, next)) {
    }
  }
  event.seq = counter->take();
  // Only an event that got its number counts as the agent's reaction.
  note_agent_reaction(event.session_id, event.payload);
  store::mask_known_secrets(event);
  if (events::heard(sink)) sink.emit("agent_event", records::agent_event_to_value(event));
  if (is_shown_only(event.payload)) co_return event;
  if (keep_open) {
    if (!counter->log) counter->log = std::make_shared<LogAppender>();
    CO_TRY_VOID(co_await counter->log->append(event));
  } else if (auto appended = co_await store::append_session_event(event); !appended) {
    // Without an agent the number stands for the log's next line: the log
    // did not take it, so the next event is numbered the same, unless
    // another number was taken meanwhile.
    uint64_t after = event.seq + 1;
    counter->next.compare_exchange_strong(after, event.seq);
    co_return std::unexpected(appended.error());
  }
  co_return event;
}

asio::awaitable<FaultResult<records::AgentEvent>> record_with(SharedCounter counter,
                                                              records::AgentEvent event,
                                                              events::EventSink& sink,
                                                              LogForm for_log, bool keep_open) {
  auto order = co_await counter->order.lock();
  if (counter->closed.load()) co_return std::unexpected("unknown session " + event.session_id);
  LogAppender* log = nullptr;
  if (keep_open) {
    if (!counter->log) counter->log = std::make_shared<LogAppender>();
    log = counter->log.get();
  }
  for (auto& held : hold_split_values(event)) {
    auto rest = records::new_agent_event(event.session_id, event.harness, counter->take(),
                                         event.turn_id, event.subagent, std::move(held));
    note_streamed(*counter, rest);
    (void)co_await store_and_show(std::move(rest), sink, log);
  }
  note_streamed(*counter, event);
  event.seq = counter->take();
  co_return co_await store_and_show(std::move(event), sink, log, for_log);
}

}  // namespace

asio::awaitable<void> record_cut_streams(SharedCounter counter, std::string session_id,
                                         records::HarnessKind harness, events::EventSink& sink) {
  auto order = co_await counter->order.lock();
  if (counter->closed.load() || !counter->streamed) co_return;
  std::vector<StreamedBlock> cut = std::move(counter->streamed->blocks);
  counter->streamed->blocks.clear();
  if (!counter->log) counter->log = std::make_shared<LogAppender>();
  for (auto& streamed : cut) {
    if (!streamed.subagent.empty()) continue;
    // A tail held back for masking was never shown; the whole text masks it.
    streamed.text += store::take_held_piece(block_key(session_id, "", streamed.block, 't'));
    if (streamed.text.empty()) continue;
    records::AgentEventPayload payload =
        streamed.thinking ? records::AgentEventPayload(records::Reasoning{
                                .block = streamed.block, .text = std::move(streamed.text)})
                          : records::AgentEventPayload(records::AssistantText{
                                .block = streamed.block, .text = std::move(streamed.text)});
    auto event = records::new_agent_event(session_id, harness, counter->take(), std::nullopt,
                                          std::nullopt, std::move(payload));
    auto shown = co_await store_and_show(std::move(event), sink, counter->log.get());
    if (!shown) log_line("[cut stream log err] " + log_safe(shown.error()));
  }
}

bool is_shown_only(const records::AgentEventPayload& payload) {
  return std::holds_alternative<records::Delta>(payload) ||
         std::holds_alternative<records::UsageUpdate>(payload) ||
         std::holds_alternative<records::PermissionRequested>(payload) ||
         std::holds_alternative<records::QuestionsAsked>(payload) ||
         std::holds_alternative<records::PermissionDecided>(payload) ||
         std::holds_alternative<records::RepoChanged>(payload) ||
         std::holds_alternative<records::ModelRequestStarted>(payload);
}

asio::awaitable<FaultResult<records::AgentEvent>> record_numbered(SharedCounter counter,
                                                                  records::AgentEvent event,
                                                                  events::EventSink& sink,
                                                                  LogForm for_log) {
  co_return co_await record_with(std::move(counter), std::move(event), sink, for_log, true);
}

asio::awaitable<Result<records::AgentEvent>> show_then_record(SharedCounter counter,
                                                              records::AgentEvent event,
                                                              events::EventSink& sink) {
  auto order = co_await counter->order.lock();
  if (counter->closed.load()) co_return std::unexpected("unknown session " + event.session_id);
  event.seq = counter->take();
  store::mask_known_secrets(event);
  if (events::heard(sink)) sink.emit("agent_event", records::agent_event_to_value(event));
  if (!counter->log) counter->log = std::make_shared<LogAppender>();
  CO_TRY_VOID(co_await counter->log->append(event));
  co_return event;
}

asio::awaitable<Result<records::AgentEvent>> record_agent_event(std::string session_id,
                                                                records::HarnessKind harness,
                                                                records::AgentEventPayload payload,
                                                                events::EventSink& sink) {
  auto slot = co_await live_slot(session_id);
  auto guard = co_await slot->lock.lock();
  if (slot->deleted) co_return std::unexpected("unknown session " + session_id);
  if (slot->agent) {
    auto event = records::new_agent_event(session_id, slot->agent->harness, 0, std::nullopt,
                                          std::nullopt, std::move(payload));
    co_return co_await show_then_store(slot->agent->next_seq, std::move(event), sink, true);
  }
  auto counter_or = co_await session_counter(*slot, session_id);
  auto counter = CO_TRY(std::move(counter_or));
  auto event = records::new_agent_event(session_id, std::move(harness), 0, std::nullopt,
                                        std::nullopt, std::move(payload));
  // No agent runs: the log is not kept open.
  co_return co_await show_then_store(std::move(counter), std::move(event), sink, false);
}

asio::awaitable<Result<>> post_agent_event(std::string session_id, records::HarnessKind harness,
                                           records::AgentEventPayload payload,
                                           events::EventSink& sink) {
  auto recorded_or =
      co_await record_agent_event(session_id, std::move(harness), std::move(payload), sink);
  auto recorded = CO_TRY(std::move(recorded_or));
  // The recorded payload: masked, as everything that leaves the machine.
  push::push_agent_event(session_id, recorded.payload, std::nullopt);
  note_posted_session(session_id);
  co_return Result<>{};
}

asio::awaitable<void> post_session_error(records::HarnessKind harness, std::string session_id,
                                         std::string message, SharedCounter counter,
                                         events::EventSink& sink) {
  records::Error error{
      .source = records::ErrorSource::Process, .message = std::move(message), .fatal = false};
  auto event = records::new_agent_event(std::move(session_id), std::move(harness), 0, std::nullopt,
                                        std::nullopt, std::move(error));
  // Numbered and shown without waiting for the agent's own events, so a
  // log that cannot be written still leaves the error on screen.
  event.seq = counter->take();
  store::mask_known_secrets(event);
  if (events::heard(sink)) sink.emit("agent_event", records::agent_event_to_value(event));
  // The append waits for the order only, the lock that keeps appends to one
  // log from overlapping and a deleted session's log from being made anew.
  auto order = co_await counter->order.lock();
  if (counter->closed.load()) {
    log_line("[session error log err] unknown session " + log_safe(event.session_id));
    co_return;
  }
  auto appended = co_await store::append_session_event(std::move(event));
  if (!appended) log_line("[session error log err] " + log_safe(appended.error()));
}

asio::awaitable<void> report_unsent_message(records::HarnessKind harness, std::string session_id,
                                            std::string failure, SharedCounter counter,
                                            events::EventSink& sink) {
  co_await post_session_error(std::move(harness), std::move(session_id),
                              "This message could not be sent: " + failure, std::move(counter),
                              sink);
}

}  // namespace nolm::engine

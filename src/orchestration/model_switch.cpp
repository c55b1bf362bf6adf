/*
 * Changes the model or effort of a session, moving it to another agent when the asked model
 * belongs there. switch_model first settles the target agent and model, then the effort that model
 * allows, and only then changes anything: the agent if needed, the index entry, the events and
 * last the running agent. Everything that can be refused from the request alone is refused before
 * the first write. target_for and model_choice pick the target, choose_effort the level, and
 * store_model does the saving.
 */
#include "orchestration/model_switch.h"

#include <algorithm>

#include "engine/effort_name.h"
#include "engine/harness_labels.h"
#include "engine/harness_models.h"
#include "engine/harness_switch.h"
#include "engine/live_model.h"
#include "events/event_sink.h"
#include "harness/agent_lookup.h"
#include "harness/harness_names.h"
#include "orchestration/answer.h"
#include "orchestration/permission_modes.h"
#include "orchestration/session_model.h"
#include "orchestration/task_settings.h"
#include "remote/session_summary.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

using records::Effort;
using records::HarnessKind;
using records::SessionIndexItem;

using Descriptor = std::optional<harness::ModelOption>;

std::string joined_efforts(const std::vector<Effort>& efforts) {
  std::string out;
  for (auto effort : efforts) {
    if (!out.empty()) out += ", ";
    out += engine::effort_name(effort);
  }
  return out;
}

// The agent and model are decided together, because the asked text can resolve to a different
// model id under each agent.
struct Target {
  HarnessKind harness;
  std::string model;
};

// The agent's choice for the asked model, and whether the agent's own list
// knows it. OpenCode and grok describe any id they are given, so for them
// the id must stand in the list they report.
struct Choice {
  std::string model;
  bool listed = false;
};
// Fails only when the agent refuses the model. A lookup that fails or finds nothing still returns
// the model, marked as not listed, so that target_for can fall back on it.
asio::awaitable<Result<Choice>> model_choice(HarnessKind harness, std::string asked) {
  auto chosen_or = co_await choose_session_model(harness, asked, std::nullopt);
  auto chosen = CO_TRY(std::move(chosen_or));
  Choice out{std::move(chosen)};
  auto info = co_await engine::lookup_model(harness, out.model);
  if (!info || !*info) co_return out;
  const bool describes_any =
      harness.kind() == HarnessKind::Kind::OpenCode || harness.kind() == HarnessKind::Kind::Grok;
  if (describes_any) {
    auto rows = co_await listed_models(harness);
    // An id missing from the reported rows is returned unlisted; otherwise these agents would
    // claim every model name and win over the agent that really has it.
    if (std::ranges::find(rows, out.model, &harness::ModelOption::id) == rows.end()) co_return out;
  }
  out.listed = true;
  co_return out;
}

// The session's own agent when its list knows the model; else the first
// other agent found here whose list does, so a model of another agent moves
// the session there; else the own agent with a model it accepts but does not
// list. Only a model the own agent refuses is refused.
asio::awaitable<Result<Target>> target_for(const SessionIndexItem& entry, std::string asked) {
  // A refusal here is kept, not returned, since another agent may still list the model; it becomes
  // the answer only after the loop finds none.
  auto own = co_await model_choice(entry.harness, asked);
  if (own && own->listed) co_return Target{entry.harness, own->model};
  // When several other agents list the model, the earliest in kAgentOrder gets it. Each is asked
  // with the original text, not with the id the own agent made of it.
  for (auto kind : harness::kAgentOrder) {
    HarnessKind other(kind);
    if (other == entry.harness || !co_await harness::harness_installed(other)) continue;
    auto theirs = co_await model_choice(other, asked);
    if (theirs && theirs->listed) co_return Target{other, theirs->model};
  }
  if (!own) co_return std::unexpected(own.error());
  co_return Target{entry.harness, own->model};
}

// Writes model and effort in one index edit, so no reader sees the new model with the old effort.
// The edit refers to locals of this coroutine, which stay alive because change_index is awaited.
asio::awaitable<Result<SessionIndexItem>> store_model(const std::string& session_id,
                                                      const std::string& model,
                                                      std::optional<Effort> effort) {
  std::optional<SessionIndexItem> updated;
  store::IndexEditor edit = [&](store::SessionList& list) {
    auto item = std::ranges::find(list, session_id, &SessionIndexItem::session_id);
    // The session can vanish between the caller's read and this edit. Nothing is saved then, and
    // the empty updated becomes the error below.
    if (item == list.end()) return store::IndexChange::Discard;
    item->model = model;
    item->effort = effort;
    // Cleared with every change, so that no value kept beside the previous model and effort stays
    // on the entry.
    item->effort_above.reset();
    updated = *item;
    return store::IndexChange::Save;
  };
  CO_TRY_VOID(co_await store::change_index(std::move(edit)));
  if (!updated) co_return std::unexpected("no session " + session_id);
  co_return std::move(*updated);
}

}  // namespace

// An asked level must be offered or the request fails, while a current level that no longer fits
// is replaced without complaint. With A and B offered and C current, no ask gives the model's
// default, but asking for C is refused with "takes effort A, B". A model that offers no levels
// gives none unless one was asked for.
Result<std::optional<Effort>> choose_effort(const Descriptor& model, std::optional<Effort> asked,
                                            std::optional<Effort> current,
                                            const std::string& model_text,
                                            const HarnessKind& harness) {
  // Without a described model there is no list to check a level against, so an asked effort is
  // refused and otherwise none is set.
  if (!model) {
    if (asked)
      return std::unexpected("name a model to set an effort on \u2014 " +
                             harness::harness_label(harness) + " picks its own here");
    return std::nullopt;
  }
  const auto& offered = model->efforts;
  auto offers = [&](Effort e) { return std::ranges::find(offered, e) != offered.end(); };
  if (asked) {
    if (offered.empty()) return std::unexpected(model_text + " takes no effort level");
    if (!offers(*asked))
      return std::unexpected(model_text + " takes effort " + joined_efforts(offered));
    return asked;
  }
  if (offered.empty()) return std::nullopt;
  if (current && offers(*current)) return current;
  return model->default_effort;
}

asio::awaitable<Result<protocol::response::Model>> switch_model(const protocol::SetModel& req,
                                                                events::EventSink& sink) {
  auto found_or = co_await store::find_session(req.session_id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected("no session " + req.session_id);
  // Kept unchanged as the state before the switch; the comparisons below use it to tell whether
  // anything changed.
  const SessionIndexItem entry = std::move(*found);
  if (entry.harness.is_unknown())
    co_return std::unexpected("this build cannot run that session's agent, " +
                              std::string(entry.harness.id()));

  // Starts as what the session has now, so a request for effort alone keeps its agent and model
  // and can never move it.
  Target target{entry.harness, entry.model};
  if (req.model) {
    auto chosen = co_await target_for(entry, *req.model);
    target = CO_TRY(std::move(chosen));
  }
  const bool moves = target.harness != entry.harness;

  auto info_or = co_await engine::lookup_model(target.harness, target.model);
  auto info = CO_TRY(std::move(info_or));
  // Only a model named in the request is refused here. A session whose stored Codex model is not
  // found can still be asked about without naming one.
  if (target.harness.kind() == HarnessKind::Kind::Codex && req.model && !info)
    co_return std::unexpected(target.model + " is not a Codex model");
  std::string model_text = info && !info->label.empty() ? info->label : target.model;

  // With neither model nor effort in the request this stays the stored level, so the call changes
  // nothing and simply reports the current settings.
  std::optional<Effort> effort = entry.effort;
  if (req.model || req.effort) {
    auto asked = CO_TRY(effort_for_request(req.effort, std::nullopt, target.harness));
    // A move drops the old agent's level: the new model's default applies unless the request names
    // one. Without a move the current level is kept where the model offers it.
    effort = CO_TRY(choose_effort(info, asked, moves ? std::nullopt : entry.effort, model_text,
                                  target.harness));
  }

  bool changed = false;
  SessionIndexItem current = entry;
  // The agent is switched before the model is stored, so a failed switch leaves without
  // store_model having run. The stored permission mode is translated, as the new agent may not
  // have the same modes.
  if (moves) {
    model_text += " on " + harness::harness_label(target.harness);
    changed = true;
    auto switched = co_await engine::switch_harness(
        req.session_id, target.harness, target.model, effort,
        permission_mode_for_harness(target.harness, entry.permission_mode), entry.fast, sink);
    current = CO_TRY(std::move(switched));
  } else {
    // Asking for the values already set leaves this false, and then nothing is written, emitted or
    // sent to the agent.
    changed = target.model != entry.model || effort != entry.effort;
  }

  if (changed) {
    auto stored = co_await store_model(req.session_id, target.model, effort);
    // The entry as saved replaces the one from the switch, so both events and the answer show what
    // the index now holds.
    current = CO_TRY(std::move(stored));
    const auto payload = records::write_session_index_item(records::as_value, current);
    sink.emit("session_changed", payload);
    sink.emit("session_model_changed", payload);
    // The agent left the slot when the session moved.
    if (!moves) {
      CO_TRY_VOID(
          co_await engine::apply_live_model(req.session_id, target.model, info, effort, sink));
    }
  }

  protocol::response::Model out;
  out.session = remote::summarize_session(current);
  // After a move this text also names the agent, as in "label on agent"; otherwise it is the
  // label, or the model id when there is no label.
  out.model = std::move(model_text);
  if (effort) out.effort = engine::effort_name(*effort);
  out.changed = changed;
  co_return out;
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SetModel& req) {
  co_return answer_of(co_await switch_model(req, ctx.sink));
}

}  // namespace nolm::orchestration

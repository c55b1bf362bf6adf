// bench-deps: nolm_orchestration
// How long approve_issue takes to find a card posted 10,000 turns back in a
// 50 MB log, reading 8 turns at a time backwards, beside one plain read of
// the same log. A backward read that rescanned the log from its end for
// each window would cost about a thousand plain reads.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "events/event_sink.h"
#include "orchestration/issue_cards.h"
#include "plain_read.h"
#include "records/agent_event.h"
#include "runtime/runtime.h"
#include "scratch_home.h"
#include "store/session_updates.h"
#include "timing.h"

namespace {

constexpr int kTurns = 10000;
constexpr std::size_t kLogBytes = 50u << 20;

nolm::records::AgentEvent event(uint64_t seq, nolm::records::AgentEventPayload payload) {
  nolm::records::AgentEvent e;
  char id[40];
  std::snprintf(id, sizeof id, "0190a000-0000-7000-8000-%012llu",
                static_cast<unsigned long long>(seq));
  e.id = id;
  e.session_id = "chat";
  e.harness = nolm::records::HarnessKind::Kind::ClaudeCode;
  e.seq = seq;
  e.ts = "2026-01-02T03:04:05.678Z";
  e.payload = std::move(payload);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* home = nolm::bench::use_scratch_home("issue-card");
  if (!home) return 1;
  namespace fs = std::filesystem;
  const fs::path sessions = fs::path(home) / "sessions";
  fs::create_directories(sessions);

  nolm::records::SessionIndexItem item;
  item.session_id = "chat";
  item.cwd = home;
  item.project_path = home;
  item.title = "chat";
  item.created = "2026-01-02T03:04:05.678Z";
  item.modified = item.created;
  if (!nolm::runtime::block_on(nolm::store::add_session(item))) return 1;

  nolm::records::IssueCard card;
  card.repo = "o/r";
  card.issues.push_back({.number = 7, .title = "issue 7", .url = "https://github.com/o/r/issues/7"});
  const auto card_event = event(1, card);
  std::string log = nolm::records::write_agent_event(card_event) + "\n";
  const std::string filler(kLogBytes / kTurns, 'x');
  uint64_t seq = 2;
  for (int turn = 0; turn < kTurns; ++turn) {
    log += nolm::records::write_agent_event(event(seq++, nolm::records::UserMessage{.text = "go"}));
    log += '\n';
    log += nolm::records::write_agent_event(
        event(seq++, nolm::records::AssistantText{.block = std::nullopt, .text = filler}));
    log += '\n';
  }
  const fs::path file = sessions / "chat.jsonl";
  {
    std::ofstream out(file, std::ios::binary);
    out << log;
  }

  auto& sink = nolm::events::EventSink::global();
  bool failed = false;
  // A number not on the card: the whole search, and no hand-over.
  const double found = bench::seconds_per_pass(
      [&] {
        auto answer = nolm::runtime::block_on(
            nolm::orchestration::approve_issue("chat", card_event.id, 4, sink));
        failed |= answer || answer.error() != "#4 is not on this card";
      },
      std::chrono::milliseconds(1));
  std::size_t bytes = 0;
  const double plain = bench::seconds_per_pass(
      [&] { bytes = bench::read_whole(file).size(); }, std::chrono::milliseconds(1));
  if (failed) std::printf("approve_issue did not find the card\n");
  std::printf("approve_issue, card %d turns back in %zu MB, 8 turns a read: %9.1f ms\n", kTurns,
              bytes >> 20, found * 1e3);
  std::printf("one plain read of the same log:                           %9.1f ms\n",
              plain * 1e3);
  std::printf("ratio: %.2fx the time of the plain read\n", found / plain);
  return failed ? 1 : 0;
}

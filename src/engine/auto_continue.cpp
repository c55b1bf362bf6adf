#include "engine/auto_continue.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "events/event_sink.h"
#include "stalls/auto_continue.h"
#include "store/session_index.h"

namespace nolm::engine {

namespace {

using namespace std::chrono;

struct Parsed {
  sys_seconds utc;
  minutes offset{0};
};

bool digits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or
// an offset "+HH:MM" / "-HH:MM"; "T" and "Z" in either case.
std::optional<Parsed> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at + 1) return std::nullopt;
    at = end;
  }
  Parsed out;
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    out.offset = minutes(0);
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    out.offset = minutes(oh * 60 + om) * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  sys_seconds local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  out.utc = local - out.offset;
  return out;
}

std::optional<std::string> format_in_offset(sys_seconds utc, minutes offset) {
  const sys_seconds local = utc + offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  if (date.year() < std::chrono::year(0) || date.year() > std::chrono::year(9999)) {
    return std::nullopt;
  }
  const hh_mm_ss time{local - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string out = buffer;
  if (offset == minutes(0)) return out + "Z";
  const auto total = offset.count() < 0 ? -offset.count() : offset.count();
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset.count() < 0 ? '-' : '+',
                static_cast<int>(total / 60), static_cast<int>(total % 60));
  return out + buffer;
}

}  // namespace

asio::awaitable<Result<std::optional<records::SessionIndexItem>>> set_session_model(
    std::string session_id, std::string model) {
  auto lock = co_await store::lock_index();
  auto list = co_await store::load_sessions();
  if (!list) co_return std::unexpected(list.error());
  auto entry = std::ranges::find(*list, session_id, &records::SessionIndexItem::session_id);
  if (entry == list->end()) co_return std::nullopt;
  entry->model = std::move(model);
  records::SessionIndexItem copy = *entry;
  auto saved = co_await store::save_index(std::move(*list));
  if (!saved) co_return std::unexpected(saved.error());
  co_return copy;
}

std::optional<std::string> continue_at_after(std::string_view resets_at,
                                             system_clock::time_point now) {
  auto parsed = parse_rfc3339(resets_at);
  // Compared in whole seconds: far resets (up to year 9999) do not fit the clock's nanoseconds.
  if (!parsed || parsed->utc <= std::chrono::floor<seconds>(now)) return std::nullopt;
  return format_in_offset(parsed->utc + seconds(60), parsed->offset);
}

asio::awaitable<Result<ContinueAtChange>> set_continue_at(std::string session_id,
                                                          std::string continue_at) {
  auto lock = co_await store::lock_index();
  auto list = co_await store::load_sessions();
  if (!list) co_return std::unexpected(list.error());
  auto entry = std::ranges::find(*list, session_id, &records::SessionIndexItem::session_id);
  if (entry == list->end()) co_return NoSuchSession{};
  const bool unchanged = entry->continue_at == continue_at && !entry->continue_off;
  entry->continue_at = continue_at;
  entry->continue_off = false;
  if (unchanged) co_return Unchanged{};
  records::SessionIndexItem copy = *entry;
  auto saved = co_await store::save_index(std::move(*list));
  if (!saved) co_return std::unexpected(saved.error());
  co_return copy;
}

asio::awaitable<void> schedule_auto_continue(std::string session_id, std::string resets_at,
                                             events::EventSink& sink) {
  auto continue_at = continue_at_after(resets_at, system_clock::now());
  if (!continue_at) co_return;
  auto changed = co_await set_continue_at(session_id, *continue_at);
  if (!changed) {
    log_line("[auto-continue] could not schedule " + session_id + ": " + changed.error());
    co_return;
  }
  const auto* entry = std::get_if<records::SessionIndexItem>(&*changed);
  if (!entry) co_return;
  sink.emit("session_changed", records::session_index_item_to_value(*entry));
  stalls::spawn_auto_continue(session_id, *continue_at, sink);
}

}  // namespace nolm::engine

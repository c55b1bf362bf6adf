// Rows and binds that must not compile, one a case (the test defines its
// name): each is refused by the check that says why.

#include <string>

#include "dispatch/common_args.h"
#include "dispatch/nested_args.h"
#include "dispatch/rows.h"

namespace nolm::dispatch {
namespace {

asio::awaitable<bool> reads_a_string(std::string session_id) { co_return !session_id.empty(); }
asio::awaitable<bool> reads_a_nested_record(Caller caller) { co_return caller.depth > 0; }
asio::awaitable<bool> takes_a_number_second(SessionIdArgs, int) { co_return true; }
asio::awaitable<bool> reads_session_ids(SessionIdArgs) { co_return true; }

}  // namespace

void wrong() {
#if defined(NOT_A_RECORD)
  static const Row rows[] = {{"stop_task", reads_a_string}};
#elif defined(NOT_AN_ARGUMENT_RECORD)
  static const Row rows[] = {{"stop_task", reads_a_nested_record}};
#elif defined(NOT_THE_SINK)
  static const Row rows[] = {{"stop_task", takes_a_number_second}};
#elif defined(CAPTURES)
  int runs = 0;
  static const Row rows[] = {
      {"stop_task", [&runs](SessionTaskArgs) -> asio::awaitable<bool> { co_return ++runs > 0; }}};
#elif defined(BOUND_TO_ANOTHER_RECORD)
  bind_body<SessionTaskArgs>("stop_task", reads_session_ids);
#endif
}

}  // namespace nolm::dispatch

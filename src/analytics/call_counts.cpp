/*
 * Keeps a per-task flag behind one shared mark: with_call_counts sets it on a call's executor, and
 * call_counts reads it in the running task.
 */
#include "analytics/call_counts.h"

#include "runtime/task_marks.h"

namespace nolm::analytics {
namespace {

const runtime::TaskMark& counts_mark() {
  static const runtime::TaskMark* mark = new runtime::TaskMark();
  return *mark;
}

}  // namespace

bool call_counts() noexcept { return counts_mark().get(); }

boost::asio::any_io_executor with_call_counts(boost::asio::any_io_executor executor, bool counts) {
  return counts_mark().on(std::move(executor), counts);
}

}  // namespace nolm::analytics

#pragma once
// Boolean marks scoped to one task and to everything it runs. A mark travels
// with the executor the task runs on: every resumption of the task, the tasks
// it starts on its own executor and its blocking jobs see it; work of other
// tasks does not.

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

namespace nolm::runtime {

namespace asio = boost::asio;

// One process-wide mark. Define each as a static object; at most 32 exist.
class TaskMark {
 public:
  TaskMark();
  TaskMark(const TaskMark&) = delete;
  TaskMark& operator=(const TaskMark&) = delete;

  // The mark of the work running on this thread; false outside a marked task.
  bool get() const noexcept;

  // Runs everything on `inner` with this mark set to `value` and the other
  // marks as the calling work has them.
  asio::any_io_executor on(asio::any_io_executor inner, bool value) const;

 private:
  std::uint32_t bit_;
};

// The marks of the running work as one word, and a scope that installs such
// a word on this thread (the blocking pool carries its callers' marks so).
std::uint32_t current_task_marks() noexcept;

class TaskMarksScope {
 public:
  explicit TaskMarksScope(std::uint32_t marks) noexcept;
  ~TaskMarksScope();
  TaskMarksScope(const TaskMarksScope&) = delete;
  TaskMarksScope& operator=(const TaskMarksScope&) = delete;

 private:
  std::uint32_t saved_;
};

}  // namespace nolm::runtime

/*
 * Keeps one word of mark bits per thread and lets an executor carry such a word along with the
 * work given to it. TaskMark::on wraps an executor together with the caller's word, one bit
 * changed. Each function run through the wrapper sees that word in the thread-local, where
 * TaskMark::get tests its bit, and the previous word returns when the function ends.
 */
#include "runtime/task_marks.h"

#include <atomic>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "base/log.h"

namespace nolm::runtime {
namespace {

thread_local std::uint32_t t_marks = 0;

// Runs each function of `Inner` with the word `marks` installed; every
// property is asked of and applied to `Inner`.
template <class Inner>
class MarkedExecutor {
 public:
  MarkedExecutor(Inner inner, std::uint32_t marks) noexcept
      : inner_(std::move(inner)), marks_(marks) {}

  template <class P>
  requires asio::can_query_v<const Inner&, P>
  decltype(auto) query(const P& property) const noexcept { return asio::query(inner_, property); }

  template <class P>
  requires asio::can_require_v<const Inner&, P>
  auto require(const P& property) const {
    using Next = std::decay_t<decltype(asio::require(inner_, property))>;
    // Wrapped again with the same word: handing back the bare inner executor would drop the marks
    // whenever asio adapts it.
    return MarkedExecutor<Next>(asio::require(inner_, property), marks_);
  }

  template <class P>
  requires asio::can_prefer_v<const Inner&, P>
  auto prefer(const P& property) const {
    using Next = std::decay_t<decltype(asio::prefer(inner_, property))>;
    return MarkedExecutor<Next>(asio::prefer(inner_, property), marks_);
  }

  template <class F>
  void execute(F f) const {
    inner_.execute([f = std::move(f), marks = marks_]() mutable {
      TaskMarksScope scope(marks);
      std::move(f)();
    });
  }

  // Equal inner executors with different words must differ, or work could be taken as already
  // running under the right marks.
  friend bool operator==(const MarkedExecutor& a, const MarkedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.marks_ == b.marks_;
  }
  friend bool operator!=(const MarkedExecutor& a, const MarkedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::uint32_t marks_;
};

std::uint32_t take_bit() {
  static std::atomic<unsigned> next{0};
  unsigned slot = next.fetch_add(1);
  // Slot 31 yields the top bit; slot 32 would shift past the word's width, which is undefined.
  if (slot >= 32) {
    log_line("[runtime err] more than 32 task marks");
    std::abort();
  }
  return std::uint32_t{1} << slot;
}

}  // namespace

TaskMark::TaskMark() : bit_(take_bit()) {}

bool TaskMark::get() const noexcept { return (t_marks & bit_) != 0; }

asio::any_io_executor TaskMark::on(asio::any_io_executor inner, bool value) const {
  // With marks 0b101 and bit 0b100, false gives 0b001 and true leaves 0b101.
  std::uint32_t marks = value ? (t_marks | bit_) : (t_marks & ~bit_);
  return asio::any_io_executor(MarkedExecutor<asio::any_io_executor>(std::move(inner), marks));
}

std::uint32_t current_task_marks() noexcept { return t_marks; }

TaskMarksScope::TaskMarksScope(std::uint32_t marks) noexcept : saved_(t_marks) { t_marks = marks; }

TaskMarksScope::~TaskMarksScope() { t_marks = saved_; }

}  // namespace nolm::runtime

/*
 * Checks that CO_TRY and CO_TRY_VOID hand on a value or leave the coroutine with the error, across
 * real suspensions. Test coroutines return a Task and await steps that park themselves in a Steps
 * queue; run drains the queue, and a finished step resumes whoever awaited it. Counted values then
 * show how often a result is moved and that none outlives its frame.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolm {
namespace {

// A coroutine that runs until its first suspension when called and is
// resumed by `Steps::run`, so every step below really suspends the frame.
struct Steps {
  // Suspended coroutines, resumed in the order they were parked. The handles are not owned here;
  // the Task objects destroy the frames.
  std::deque<std::coroutine_handle<>> ready;

  void run() {
    while (!ready.empty()) {
      // Taken off the queue before resuming, because the resumed coroutine may park another handle
      // in it.
      auto next = ready.front();
      ready.pop_front();
      next.resume();
    }
  }
};

// A coroutine that starts at once and owns its frame. Awaiting it stores the awaiting coroutine in
// the promise, and the end of the body passes control back there.
template <class T>
struct Task {
  struct promise_type {
    // Empty until co_return, so T needs no default constructor.
    std::optional<T> result;
    // Stays null for a task nobody awaits, such as the outermost one given to run.
    std::coroutine_handle<> waiting;

    Task get_return_object() { return Task{Handle::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      // Suspending at the end keeps the frame, and the result in it, until the Task destroys it.
      // Without this the frame would free itself and the handle would dangle.
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          auto waiting = self.promise().waiting;
          // Returning a handle resumes that coroutine directly. With no one waiting, the no-op
          // coroutine returns control to whoever resumed this one.
          return waiting ? waiting : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    template <class V>
    void return_value(V&& value) {
      result.emplace(std::forward<V>(value));
    }
    void unhandled_exception() { std::terminate(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle h) : handle(h) {}
  // Leaves the source with a null handle, so that only one Task destroys the frame.
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~Task() {
    if (handle) handle.destroy();
  }

  // The body has already run up to its first suspension, so it may be finished; then the awaiting
  // coroutine goes on without suspending.
  bool await_ready() { return handle.done(); }
  void await_suspend(std::coroutine_handle<> waiting) { handle.promise().waiting = waiting; }
  T await_resume() { return std::move(*handle.promise().result); }

  // For the test's own top level, once Steps::run has drained.
  T get() { return std::move(*handle.promise().result); }

  Handle handle;
};

// Awaiting this always suspends and queues the coroutine, so the code after it runs only from
// Steps::run.
struct Later {
  explicit Later(Steps& s) : steps(s) {}
  Steps& steps;
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<> h) { steps.ready.push_back(h); }
  void await_resume() {}
};

// Counts the copies and moves of a value and how many are alive.
struct Counts {
  int copies = 0;
  int moves = 0;
  int alive = 0;
};

// Every constructor raises alive and the destructor lowers it, so a moved-from object still counts
// until it is destroyed.
struct Counted {
  Counts* counts;
  std::string text;

  Counted(Counts& c, std::string t) : counts(&c), text(std::move(t)) { ++counts->alive; }
  Counted(const Counted& other) : counts(other.counts), text(other.text) {
    ++counts->copies;
    ++counts->alive;
  }
  Counted(Counted&& other) noexcept : counts(other.counts), text(std::move(other.text)) {
    ++counts->moves;
    ++counts->alive;
  }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --counts->alive; }
};

// Gives the outcome back only after one trip through the queue, so the caller's frame is suspended
// while it waits.
template <class T>
Task<Result<T>> step(Steps& steps, Result<T> outcome) {
  co_await Later(steps);
  co_return std::move(outcome);
}

Task<Result<void>> void_step(Steps& steps, Result<void> outcome) {
  co_await Later(steps);
  co_return std::move(outcome);
}

template <class T>
T run(Steps& steps, Task<T> task) {
  // The task ran to its first suspension when it was created as the argument; draining the queue
  // takes it to the end. The result may be read only after that.
  steps.run();
  EXPECT_TRUE(task.handle.done());
  return task.get();
}

// Two steps of different types, the second started only when the first gave
// a value: the joined text, or the first error met.
Task<Result<std::string>> two_steps(Steps& steps, Result<int> first, Result<std::string> second,
                                    int& second_ran) {
  auto count_or = co_await step(steps, std::move(first));
  auto count = CO_TRY(std::move(count_or));
  // Reached only when CO_TRY gave a count, so it stays 0 when the first step fails.
  ++second_ran;
  auto word_or = co_await step(steps, std::move(second));
  auto word = CO_TRY(std::move(word_or));
  co_return std::to_string(count) + " " + word;
}

TEST(CoTry, PassesTheValueOrTheFirstErrorMet) {
  struct Case {
    const char* what;
    Result<int> first;
    Result<std::string> second;
    Result<std::string> expected;
    int second_ran;
  };
  std::vector<Case> cases;
  cases.push_back({"both give a value", 3, "apples", "3 apples", 1});
  cases.push_back(
      {"the first fails", std::unexpected("no count"), "apples", std::unexpected("no count"), 0});
  cases.push_back({"the second fails", 3, std::unexpected("no word: gone"),
                   std::unexpected("no word: gone"), 1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Steps steps;
    int second_ran = 0;
    // The coroutine takes its results by value, so the case keeps its own copies.
    auto got = run(steps, two_steps(steps, c.first, c.second, second_ran));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(second_ran, c.second_ran);
  }
}

Task<Result<int>> void_then_value(Steps& steps, Result<void> check, bool& went_on) {
  auto checked = co_await void_step(steps, std::move(check));
  CO_TRY_VOID(std::move(checked));
  went_on = true;
  co_return 7;
}

// The same, awaited in place, with a step that succeeds before it.
Task<Result<int>> void_awaited(Steps& steps, Result<void> check, bool& went_on) {
  CO_TRY_VOID(co_await void_step(steps, {}));
  CO_TRY_VOID(co_await void_step(steps, std::move(check)));
  went_on = true;
  co_return 7;
}

// A Result<void> inside a result: the outer one holds no error here.
Task<Result<int>> void_nested(Steps& steps, Result<void> check, bool& went_on) {
  auto nested_or = co_await step<Result<void>>(steps, Result<Result<void>>(std::move(check)));
  // The inner CO_TRY unwraps the outer result to the Result<void> inside, and CO_TRY_VOID then
  // returns that one's error.
  CO_TRY_VOID(CO_TRY(std::move(nested_or)));
  went_on = true;
  co_return 7;
}

TEST(CoTry, VoidFormGoesOnOrReturnsTheError) {
  using Form = Task<Result<int>> (*)(Steps&, Result<void>, bool&);
  // The three forms share one signature, so each must go on to 7 after success and stop before
  // went_on after "denied".
  for (Form form : {&void_then_value, &void_awaited, &void_nested}) {
    {
      Steps steps;
      bool went_on = false;
      EXPECT_EQ(run(steps, form(steps, {}, went_on)), 7);
      EXPECT_TRUE(went_on);
    }
    {
      Steps steps;
      bool went_on = false;
      EXPECT_EQ(run(steps, form(steps, std::unexpected("denied"), went_on)),
                Result<int>(std::unexpected("denied")));
      EXPECT_FALSE(went_on);
    }
  }
}

Task<Result<int>> move_only(Steps& steps, Result<std::unique_ptr<int>> outcome) {
  auto boxed_or = co_await step(steps, std::move(outcome));
  // A unique_ptr cannot be copied, so this compiles only if the value is moved out all the way.
  auto boxed = CO_TRY(std::move(boxed_or));
  co_return *boxed + 1;
}

TEST(CoTry, PassesAMoveOnlyValue) {
  Steps steps;
  EXPECT_EQ(run(steps, move_only(steps, std::make_unique<int>(41))), 42);
  Steps failing;
  EXPECT_EQ(run(failing, move_only(failing, std::unexpected("empty box"))),
            Result<int>(std::unexpected("empty box")));
}

// What was built before the failing step, in the frame and in the result
// taken apart, is destroyed once: nothing is left alive.
Task<Result<std::string>> counted(Steps& steps, Counts& counts, Result<void> second) {
  Counted kept(counts, "kept");
  // T is named because it cannot be deduced from a plain Counted, which only converts to a
  // Result<Counted>.
  auto value_or = co_await step<Counted>(steps, Counted(counts, "value"));
  // Read after the await, so that the moves made on the way through step and Task are left out of
  // the count.
  const int moves_before = counts.moves;
  auto value = CO_TRY(std::move(value_or));
  EXPECT_EQ(counts.moves, moves_before + 1);
  auto checked = co_await void_step(steps, std::move(second));
  CO_TRY_VOID(std::move(checked));
  co_return kept.text + " " + value.text;
}

TEST(CoTry, MovesTheValueOnceAndNeverCopiesIt) {
  {
    Counts counts;
    Steps steps;
    EXPECT_EQ(run(steps, counted(steps, counts, {})), "kept value");
    EXPECT_EQ(counts.copies, 0);
    EXPECT_EQ(counts.alive, 0);
  }
  {
    Counts counts;
    Steps steps;
    // Here both kept and value are alive when the second step fails, so leaving early has to
    // destroy them.
    EXPECT_EQ(run(steps, counted(steps, counts, std::unexpected("late"))),
              Result<std::string>(std::unexpected("late")));
    EXPECT_EQ(counts.copies, 0);
    EXPECT_EQ(counts.alive, 0);
  }
}

}  // namespace
}  // namespace nolm

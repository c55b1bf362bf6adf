/*
 * Handles a parked handler whose type is known only to its `Ops` table. A null `ops_` means that
 * the storage holds no handler, so each path out clears it.
 */
#include "runtime/parked_handler.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <utility>

namespace nolm::runtime {

ParkedHandler::ParkedHandler(ParkedHandler&& other) noexcept { *this = std::move(other); }

ParkedHandler& ParkedHandler::operator=(ParkedHandler&& other) noexcept {
  if (this == &other) return *this;
  reset();
  if (other.ops_) {
    other.ops_->move(storage_, other.storage_);
    ops_ = std::exchange(other.ops_, nullptr);
    work_ = std::move(other.work_);
  }
  return *this;
}

bool ParkedHandler::runs_here() const noexcept {
  if (!ops_) return false;
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked));
  // target() matches the exact type, and an executor tracking work has another type than the plain
  // one, so both are tried. Any other executor, such as a strand, answers false.
  if (const auto* io = work_.target<Tracked>()) return io->running_in_this_thread();
  if (const auto* io = work_.target<asio::io_context::executor_type>())
    return io->running_in_this_thread();
  return false;
}

void ParkedHandler::reset() noexcept {
  if (!ops_) return;
  std::exchange(ops_, nullptr)->destroy(storage_);
  // Letting go of the executor ends the work it counted.
  work_ = asio::any_io_executor();
}

void ParkedHandler::resume(Resume how) {
  if (!ops_) return;
  // Cleared first, so that a later reset() does not destroy the handler again.
  const Ops* ops = std::exchange(ops_, nullptr);
  ops->resume(storage_, std::move(work_), how);
}

}  // namespace nolm::runtime

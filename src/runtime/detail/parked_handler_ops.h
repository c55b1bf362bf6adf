#pragma once
// The typed half of ParkedHandler, private to the runtime's .cpp files: how a
// handler of one type is held in the buffer, moved, destroyed and resumed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/parked_handler.h"

namespace nolm::runtime {

template <class Handler>
const ParkedHandler::Ops ParkedHandler::ops_for = {
    .move =
        [](unsigned char* to, unsigned char* from) noexcept {
          auto* handler = std::launder(reinterpret_cast<Handler*>(from));
          ::new (to) Handler(std::move(*handler));
          handler->~Handler();
        },
    .destroy =
        [](unsigned char* storage) noexcept {
          std::launder(reinterpret_cast<Handler*>(storage))->~Handler();
        },
    .resume =
        [](unsigned char* storage, asio::any_io_executor work, Resume how) {
          auto* held = std::launder(reinterpret_cast<Handler*>(storage));
          // Wrapped, so Asio runs it on `work` straight away instead of
          // handing it on again to the handler's own executor.
          auto run = [handler = std::move(*held)]() mutable { std::move(handler)(); };
          held->~Handler();
          if (how == Resume::at_once)
            asio::dispatch(work, std::move(run));
          else
            asio::defer(work, std::move(run));
        },
};

template <class Handler>
void ParkedHandler::hold(Handler handler, asio::any_io_executor work) {
  // The coroutine's handler is one pointer to its frame: it fits, so a
  // parked waiter costs no allocation.
  static_assert(sizeof(Handler) <= kStorage && alignof(Handler) <= alignof(void*));
  static_assert(std::is_nothrow_move_constructible_v<Handler>);
  reset();
  ::new (storage_) Handler(std::move(handler));
  ops_ = &ops_for<Handler>;
  work_ = std::move(work);
}

}  // namespace nolm::runtime

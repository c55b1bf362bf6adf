#pragma once
// A request body's result as the answer written back: its failure becomes
// an "error" answer with the failure's text.

#include <utility>

#include "base/result.h"
#include "protocol/response.h"

namespace nolm::orchestration {

template <class T>
protocol::Response answer_of(Result<T>&& result) {
  if (!result) return protocol::response::Error{std::move(result).error()};
  return protocol::Response(std::move(*result));
}

}  // namespace nolm::orchestration

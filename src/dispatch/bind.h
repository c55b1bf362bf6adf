#pragma once
// Binding a body where a failure to bind is only logged: a bind fails only
// when a command's record changed under it.

#include <string>

#include "base/log.h"
#include "dispatch/bodies.h"

namespace nolm::dispatch {

template <class A, class F>
void bind(const char* command, F body) {
  if (!bind_body<A>(command, std::move(body)))
    log_line(std::string("[dispatch err] could not bind ") + command);
}

}  // namespace nolm::dispatch

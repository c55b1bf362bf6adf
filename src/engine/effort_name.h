#pragma once
// The word an effort goes by on agent command lines, in settings and in
// messages: its wire name, which every agent program here takes as is.

#include <string>

#include "json/codec.h"
#include "records/effort.h"

namespace nolm::engine {

inline std::string effort_name(records::Effort effort) {
  return std::string(json::Codec<records::Effort>::to_name(effort));
}

}  // namespace nolm::engine

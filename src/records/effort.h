#pragma once
// The reasoning effort chosen for a session or a model.

#include <cstdint>

#include "json/codec.h"

namespace nolm::records {

// Written as its wire string; no alias and no catch-all. Mapping "ultra" onto
// what an agent program offers is the business of the stores that keep it.
enum class Effort : uint8_t { Low, Medium, High, Xhigh, Max, Ultra };
NOLM_JSON_ENUM(Effort, "Effort", {"low", Effort::Low}, {"medium", Effort::Medium},
               {"high", Effort::High}, {"xhigh", Effort::Xhigh}, {"max", Effort::Max},
               {"ultra", Effort::Ultra})

}  // namespace nolm::records

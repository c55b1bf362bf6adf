#pragma once
// Reading the app's answer line into a Response: the object form with
// "status" anywhere, or the array form with the tag first. Failures met while
// the text itself is read carry " at line L column C"; failures met while the
// held members are put into the answer's fields carry none.

#include <string_view>

#include "base/result.h"
#include "protocol/response.h"

namespace nolm::cli {

// The line may still end with its "\n"; only white space may follow the value.
Result<protocol::Response> read_answer(std::string_view line);

}  // namespace nolm::cli

#pragma once
// The text of an operating-system error as messages carry it.

#include <string>

namespace nolm {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace nolm

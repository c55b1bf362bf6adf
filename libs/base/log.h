#pragma once
// One-line log records on standard error (the headless server points
// standard error at its log file). Each line goes out in one write so lines
// of concurrent tasks never interleave.

#include <string_view>

namespace nolm {

void log_line(std::string_view line);

}  // namespace nolm

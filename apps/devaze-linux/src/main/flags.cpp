/*
 * Searches the whole argument list for each flag in a fixed order and returns the first outcome
 * that fits, so precedence comes from the order of the tests and not from the order on the command
 * line. Arguments that match no flag are ignored.
 */
#include "main/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "orb/orb_draw.h"

namespace nolm::devaze {

namespace {

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

const char* const kUsage =
    "Usage: nolm-devaze [--child]\n\n"
    "Nolm's overlay; the app starts it. Without an X display its windows go nowhere.\n\n"
    "  --child    run as the app's child, ending with it\n"
    "  --help     show this help\n"
    "  --version  show the version\n";

FlagsOutcome read_flags(const std::vector<std::string>& args) {
  // The version wins over every other flag, help included.
  if (has(args, "--version")) return flags::Version{};
  if (has(args, "--help") || has(args, "-h")) return flags::Help{};
  if (auto it = std::find(args.begin(), args.end(), "--orb-png"); it != args.end()) {
    if (it + 1 != args.end()) return flags::OrbPng{*(it + 1)};
  }
  if (auto it = std::find(args.begin(), args.end(), "--orb-csv"); it != args.end()) {
    // The distance counts the flag itself, so more than 4 means four values follow: levels, size,
    // scale and folder.
    if (args.end() - it > 4) {
      const std::optional<float> size = decimal_float(*(it + 2));
      if (!size) return flags::Stop{"a size in points: invalid float literal"};
      std::string_view scale_text = *(it + 3);
      // from_chars takes no plus sign, so one is dropped by hand: "+2" reads as 2.
      if (!scale_text.empty() && scale_text.front() == '+') scale_text.remove_prefix(1);
      uint32_t scale = 0;
      auto [scale_end, scale_ec] =
          std::from_chars(scale_text.data(), scale_text.data() + scale_text.size(), scale);
      // The number must use up the whole text: "2x" stops at the x and is an invalid digit, while
      // 4294967296 is one past uint32_t and is too large.
      if (scale_text.empty() || scale_ec != std::errc() ||
          scale_end != scale_text.data() + scale_text.size())
        return flags::Stop{scale_ec == std::errc::result_out_of_range
                               ? "a scale: number too large to fit in target type"
                               : "a scale: invalid digit found in string"};
      return flags::OrbCsv{*(it + 1), *size, scale, *(it + 4)};
    }
  }
  return flags::Run{has(args, "--child")};
}

}  // namespace nolm::devaze

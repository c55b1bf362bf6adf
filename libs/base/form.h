#pragma once
// application/x-www-form-urlencoded text: query strings and form bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolm {

// Pairs in order: "+" is a space, "%XX" a byte (a malformed escape stays as
// written), a pair without "=" has an empty value, empty pieces between "&"
// are skipped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

// Letters, digits and "*-._" as they are, a space as "+", every other byte
// as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// The value of one hexadecimal digit of either case, -1 for any other byte.
int hex_digit_value(char c);

}  // namespace nolm

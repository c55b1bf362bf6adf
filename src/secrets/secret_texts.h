#pragma once
// What the requests and the hand-over share: the saved name a card proposes
// for a requested one, the tidying of a request's optional texts, the
// "secret_answered" payload, and the texts an agent is given in place of a
// value. None of it touches a file or a lock.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/secret_events.h"

namespace nolm::secrets {

// The saved name that matches the requested one best: the name itself when
// saved, else the best word overlap (ties to the shorter name, then the
// later one); none when nothing matches.
std::optional<std::string> closest_saved_name(std::string_view requested,
                                              const std::vector<std::string>& saved);

struct Overlap {
  float score = 0;
  bool matches = false;
};
// Words are the non-empty pieces between "_"; a saved name that shares only
// generic words (KEY, TOKEN, …) never matches.
Overlap word_overlap(const std::set<std::string, std::less<>>& requested, std::string_view saved);

// None passes; a link passes when it begins "https://" or "http://".
Result<> check_secret_url(const std::optional<std::string>& url);

// Trimmed; blank becomes none.
std::optional<std::string> trim_optional_text(const std::optional<std::string>& text);

records::SecretAnswered secret_answered_payload(std::string request_id, std::string name,
                                                records::SecretOutcome outcome,
                                                std::optional<records::SecretTask> task);

std::string secret_given_text(std::string_view name, std::string_view path, bool saved,
                              bool always);
std::string remote_secret_given_text(std::string_view name, std::string_view path);
std::string secret_declined_text(std::string_view name);

// "NAME-" and 32 lower-case hexadecimal digits: a one-time file's name.
std::string once_file_name(std::string_view name);

}  // namespace nolm::secrets

#pragma once
// What the account operations share: the short run of an agent program, the
// provider-name rule, the sign-in ways of each harness, pi's provider check
// record, and the fixed provider tables of pi and fx.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/codec.h"
#include "records/harness_kind.h"
#include "runtime/child_process.h"

namespace nolm::harness {

namespace asio = boost::asio;
using records::HarnessKind;

struct SignInOption {
  std::string id;
  std::string label;
  bool needs_key = false;
  std::optional<std::string> command;
  std::optional<std::string> hint;
  friend bool operator==(const SignInOption&, const SignInOption&) = default;
};
NOLM_JSON_RECORD(SignInOption, "SignInOption", field("id", &SignInOption::id),
                 field("label", &SignInOption::label), field("needsKey", &SignInOption::needs_key),
                 field("command", &SignInOption::command), field("hint", &SignInOption::hint))

struct AgentCliOutput {
  std::string stdout_text;  // decoded, trimmed
  std::string stderr_text;  // decoded, trimmed
  bool success = false;
};

// What `pi auth check --provider P --json --no-refresh` prints.
struct PiCheck {
  std::string status;
  std::optional<std::string> auth_type;
  std::optional<std::string> reason;
};
NOLM_JSON_RECORD(PiCheck, "PiCheck", field("status", &PiCheck::status),
                 field("authType", &PiCheck::auth_type), field("reason", &PiCheck::reason))

struct PiProvider {
  std::string_view id;
  std::string_view name;
  bool login;
  bool api_key;
};
struct FxProvider {
  std::string_view id;
  std::string_view connected_name;
  std::string_view name;
};
std::span<const PiProvider> pi_providers();
std::span<const FxProvider> fx_providers();
const PiProvider* find_pi_provider(std::string_view id);

// A label for a provider id without a display name: every "_" a blank and
// the first character upper-cased (full Unicode, which may give several).
std::string humanize_identifier(std::string_view id);
// Whether the text is present and, both lower-cased (full Unicode), holds
// the part.
bool contains_ignore_case(const std::optional<std::string>& text, std::string_view part);

// Runs the harness's program with `args` (stdin empty, output captured, in
// `folder` when it names a directory), for at most 10 seconds: "{label}
// took too long to answer", "couldn't run {label}: {cause}". A non-zero
// exit is no error here.
asio::awaitable<Result<AgentCliOutput>> run_agent_cli(HarnessKind harness,
                                                      std::vector<std::string> args,
                                                      std::string folder);

// The output of a finished run, decoded and trimmed.
AgentCliOutput agent_cli_output(const runtime::CapturedOutput& output);

// Success, else the program's standard error, else `message`.
Result<> require_success(const AgentCliOutput& output, std::string_view message);

// 1 to 64 bytes of lower-case ASCII letters, digits, "_" and "-".
bool is_provider_name(std::string_view text);
// None for no provider or an empty one; "{} is not a provider name." for a
// text that breaks the rule.
Result<std::optional<std::string>> check_provider_name(std::optional<std::string_view> provider);
bool is_fx_provider(std::string_view text);

// Whether the installed pi is newer than 1.5.0 and so has its own "auth"
// commands; a true answer is kept for the process.
asio::awaitable<bool> pi_has_auth_commands();

// The built-in sign-in ways of a harness (the desktop layer's table).
std::vector<SignInOption> harness_sign_in_options(const HarnessKind& harness,
                                                  std::optional<std::string_view> provider,
                                                  bool no_browser);
std::vector<SignInOption> fixed_sign_in_options(const HarnessKind& harness,
                                                std::optional<std::string_view> provider);

// Tests: forget that pi was seen with its auth commands.
void forget_pi_auth_commands_for_tests();

}  // namespace nolm::harness

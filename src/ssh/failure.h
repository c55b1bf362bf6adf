#pragma once
// What went wrong reaching a machine over SSH, with the fix the user can
// apply: the record the interface reads, and its one-text form.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "json/codec.h"

namespace nolm::ssh {

namespace fix {
struct Copy {
  std::string command;  // a command line to run in a terminal
  friend bool operator==(const Copy&, const Copy&) = default;
};
NOLM_JSON_RECORD(Copy, "Copy", field("command", &Copy::command))

struct TrustHost {
  std::string host;
  std::string key_type;     // as ssh-keygen names it, "ED25519"
  std::string fingerprint;  // as ssh-keygen prints it, "SHA256:…"
  friend bool operator==(const TrustHost&, const TrustHost&) = default;
};
NOLM_JSON_RECORD(TrustHost, "TrustHost", field("host", &TrustHost::host),
                 field("keyType", &TrustHost::key_type),
                 field("fingerprint", &TrustHost::fingerprint))

struct Install {
  friend bool operator==(const Install&, const Install&) = default;
};
NOLM_JSON_RECORD(Install, "Install")

struct NewAddress {
  friend bool operator==(const NewAddress&, const NewAddress&) = default;
};
NOLM_JSON_RECORD(NewAddress, "NewAddress")

using Fix = std::variant<Copy, TrustHost, Install, NewAddress>;
NOLM_JSON_UNION(Fix, (UnionDesc<Fix, 4>{
                         .name = "SshFix",
                         .tag_key = "kind",
                         .tags = {"copy", "trust_host", "install", "new_address"},
                         .variant_names = {"Copy", "TrustHost", "Install", "NewAddress"},
                     }))
}  // namespace fix

using Fix = fix::Fix;

struct SshFailure {
  std::string message;
  std::optional<Fix> fix;
  // Set when something must change before a retry can succeed; clear only
  // for failures of reaching the machine at all.
  bool needs_user = true;
  friend bool operator==(const SshFailure&, const SshFailure&) = default;
};

inline SshFailure failure(std::string message, bool needs_user = true) {
  return SshFailure{std::move(message), std::nullopt, needs_user};
}

// {"fix": {…} or null, "message": …} as a JSON value (keys in byte order);
// `needs_user` stays inside.
nlohmann::json to_json(const SshFailure& failure);

// The failure as one text; `login_command` is ssh_login_command of the
// destination, shown with a host key to trust, and `then` what to do after
// trusting it: a machine being added is added again, a listed one is
// connected again.
std::string explain_ssh_failure(const SshFailure& failure, std::string_view login_command,
                                std::string_view then = "add it again");

}  // namespace nolm::ssh

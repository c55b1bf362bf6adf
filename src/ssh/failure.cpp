#include "ssh/failure.h"

#include <nlohmann/json.hpp>

namespace nolm::ssh {

nlohmann::json to_json(const SshFailure& f) {
  nlohmann::json out = nlohmann::json::object();
  out["fix"] = f.fix ? json::to_json(*f.fix) : nlohmann::json(nullptr);
  out["message"] = f.message;
  return out;
}

std::string explain_ssh_failure(const SshFailure& f, std::string_view login_command,
                                std::string_view then) {
  if (!f.fix) return f.message;
  if (const auto* copy = std::get_if<fix::Copy>(&*f.fix)) return f.message + "\n  " + copy->command;
  if (const auto* trust = std::get_if<fix::TrustHost>(&*f.fix))
    return f.message + " Its " + trust->key_type + " key is " + trust->fingerprint +
           ". If that is right, run `" + std::string(login_command) +
           "` once in a terminal to trust it, then " + std::string(then) + ".";
  if (std::holds_alternative<fix::Install>(*f.fix))
    return f.message + " Add it from the app's Settings \u2192 Servers, which can install it.";
  return f.message;
}

}  // namespace nolm::ssh

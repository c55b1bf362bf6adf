#pragma once
// The client of Nolm Cloud, the product's cloud-machine service: its
// address, requests signed with the user's key, its answers read into
// records, and every failure made one short message for the user. It keeps
// no state; callers pass the key with every call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::cloud {

namespace asio = boost::asio;

enum class CloudState : std::uint8_t { Starting, Running, Stopping, Stopped, Error, Unknown };

struct Machine {
  std::string id;
  CloudState state = CloudState::Unknown;
  std::optional<std::string> url;
  friend bool operator==(const Machine&, const Machine&) = default;
};

struct Listing {
  std::string token;
  std::vector<Machine> machines;
  friend bool operator==(const Listing&, const Listing&) = default;
};

struct One {
  Machine machine;
  friend bool operator==(const One&, const One&) = default;
};

inline constexpr std::chrono::seconds kListLimit{15};
inline constexpr std::chrono::seconds kStartLimit{90};

// NOLM_CLOUD_URL when set and not blank (as it is), else the setting's or
// the built-in address; trailing "/" removed. Read again for every request.
asio::awaitable<std::string> cloud_base_url();
// The same from given texts (the variable's value, the configured base).
std::string cloud_base_url_from(std::optional<std::string_view> variable,
                                std::string_view configured);

// The answer's JSON (null for a body that is not JSON), or the message.
// The key travels only in the Authorization header, and only to https.
asio::awaitable<Result<nlohmann::json>> cloud_request(std::string method, std::string path,
                                                      std::string key,
                                                      std::chrono::milliseconds limit);
std::string cloud_error(std::uint16_t status, const nlohmann::json& value);

// The value read as a record, or "Nolm Cloud answered in a shape this
// build can't read: {}".
Result<Listing> read_listing(const nlohmann::json& value);
Result<One> read_one(const nlohmann::json& value);

asio::awaitable<Result<Listing>> list_cloud_machines(std::string key);
// DELETE /machines/{id}.
asio::awaitable<Result<>> cloud_machine_request(std::string key, std::string id);

}  // namespace nolm::cloud

namespace nolm::json {

// A state by its name (or a one-key object holding null); any other name
// reads as unknown.
template <>
struct Codec<cloud::CloudState> {
  static constexpr std::array<std::pair<std::string_view, cloud::CloudState>, 6> kNames = {{
      {"starting", cloud::CloudState::Starting},
      {"running", cloud::CloudState::Running},
      {"stopping", cloud::CloudState::Stopping},
      {"stopped", cloud::CloudState::Stopped},
      {"error", cloud::CloudState::Error},
      {"unknown", cloud::CloudState::Unknown},
  }};
  static Status from_name(std::string_view name, cloud::CloudState& out) {
    out = cloud::CloudState::Unknown;
    for (const auto& [n, v] : kNames) {
      if (n == name) out = v;
    }
    return {};
  }
  template <class S>
  static Status read(S& s, cloud::CloudState& out) {
    return read_named_unit(
        s, [&](std::string_view name) { return from_name(name, out); },
        [&] { return s.read_null(Expect{"unit variant"}); });
  }
  template <class W>
  static void write(W& w, cloud::CloudState v) {
    for (const auto& [n, value] : kNames) {
      if (value == v) w.string(n);
    }
  }
};

}  // namespace nolm::json

namespace nolm::cloud {
NOLM_JSON_RECORD(Machine, "Machine", field("id", &Machine::id), field("state", &Machine::state),
                 field("url", &Machine::url))
NOLM_JSON_RECORD(Listing, "Listing", field("token", &Listing::token),
                 field("machines", &Listing::machines))
NOLM_JSON_RECORD(One, "One", field("machine", &One::machine))
}  // namespace nolm::cloud

#include "protocol/request_envelope.h"

#include <array>

namespace nolm::protocol {

namespace {

// The lowest protocol number that knows each command, by position.
constexpr std::array<uint32_t, kRequestCommands> kFirstNumber = {
    6,  6,  6,  6,  6,  13, 7,  7,  7,  7,   // create_session .. start_draft
    8,  9,  9,  9,  9,  9,  10, 10, 10, 10,  // share .. set_aside
    10, 11, 12, 14, 15, 15, 15, 16, 16, 16,  // list_shares .. logout
    17, 17, 17, 17, 17, 18, 19, 20, 21, 22,  // create_bot .. set_model
    23, 23, 23, 23, 23, 25, 26, 27, 28, 28,  // add_routine .. secret_path
    28, 30, 31, 31, 31, 31, 31, 32, 32, 32,  // list_secrets .. remove_library_item
};

// Optional members that only later numbers know.
template <class Create>
uint32_t creating(const Create& r, uint32_t first) {
  if (r.permission_mode) return 29;
  if (r.base) return 10;
  return first;
}

uint32_t protocol_number(const Request& request) {
  const uint32_t first = kFirstNumber[request.index()];
  if (const auto* r = std::get_if<CreateSession>(&request)) return creating(*r, first);
  if (const auto* r = std::get_if<CreateDraft>(&request)) return creating(*r, first);
  if (const auto* r = std::get_if<SetRemoteAccess>(&request)) return r->tailscale ? 33 : first;
  if (const auto* r = std::get_if<SendToBot>(&request)) return r->ask ? 24 : first;
  if (const auto* r = std::get_if<PairAssistant>(&request)) return r->local ? 34 : first;
  return first;
}

}  // namespace

Envelope request_envelope(Request request) {
  const uint32_t v = protocol_number(request);
  return Envelope{v, std::move(request)};
}

}  // namespace nolm::protocol

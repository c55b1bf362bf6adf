/*
 * Picks the protocol number for a request and wraps the two in an Envelope. request_envelope asks
 * protocol_number, which visits the Request variant for the number its command starts at, then
 * looks at the four commands whose optional members can raise it. The result depends on the
 * request alone: no state is kept, and nothing about the receiver is consulted.
 */
#include "protocol/request_envelope.h"

#include <variant>

namespace nolm::protocol {

namespace {

// The lowest protocol number that knows each command, one overload a
// request type, so that a type left out does not compile.
// clang-format off
constexpr uint32_t first_number(const CreateSession&) { return 6; }
constexpr uint32_t first_number(const ListSessions&) { return 6; }
constexpr uint32_t first_number(const SendMessage&) { return 6; }
constexpr uint32_t first_number(const LinkIssues&) { return 6; }
constexpr uint32_t first_number(const Browser&) { return 6; }
// The overload is chosen by type, so the order of these lines carries no meaning and a 13 may
// stand among the sixes.
constexpr uint32_t first_number(const AddVideo&) { return 13; }
constexpr uint32_t first_number(const CreateDraft&) { return 7; }
constexpr uint32_t first_number(const ListDrafts&) { return 7; }
constexpr uint32_t first_number(const RemoveDraft&) { return 7; }
constexpr uint32_t first_number(const StartDraft&) { return 7; }
constexpr uint32_t first_number(const Share&) { return 8; }
constexpr uint32_t first_number(const AddServer&) { return 9; }
constexpr uint32_t first_number(const ListServers&) { return 9; }
constexpr uint32_t first_number(const RemoveServer&) { return 9; }
constexpr uint32_t first_number(const RenameServer&) { return 9; }
constexpr uint32_t first_number(const SetServerOn&) { return 9; }
constexpr uint32_t first_number(const RenameSession&) { return 10; }
constexpr uint32_t first_number(const StopSession&) { return 10; }
constexpr uint32_t first_number(const SettleSession&) { return 10; }
constexpr uint32_t first_number(const SetAside&) { return 10; }
constexpr uint32_t first_number(const ListShares&) { return 10; }
constexpr uint32_t first_number(const SetRemoteAccess&) { return 11; }
constexpr uint32_t first_number(const OnMachine&) { return 12; }
constexpr uint32_t first_number(const ShareMachines&) { return 14; }
constexpr uint32_t first_number(const PairAssistant&) { return 15; }
constexpr uint32_t first_number(const ListAssistants&) { return 15; }
constexpr uint32_t first_number(const RevokeAssistant&) { return 15; }
constexpr uint32_t first_number(const Login&) { return 16; }
constexpr uint32_t first_number(const LinkStatus&) { return 16; }
constexpr uint32_t first_number(const Logout&) { return 16; }
constexpr uint32_t first_number(const CreateBot&) { return 17; }
constexpr uint32_t first_number(const ListBots&) { return 17; }
constexpr uint32_t first_number(const RenameBot&) { return 17; }
constexpr uint32_t first_number(const RemoveBot&) { return 17; }
constexpr uint32_t first_number(const SendToBot&) { return 17; }
constexpr uint32_t first_number(const MergeCard&) { return 18; }
constexpr uint32_t first_number(const SetNeed&) { return 19; }
constexpr uint32_t first_number(const React&) { return 20; }
constexpr uint32_t first_number(const AddImage&) { return 21; }
constexpr uint32_t first_number(const SetModel&) { return 22; }
constexpr uint32_t first_number(const AddRoutine&) { return 23; }
constexpr uint32_t first_number(const ListRoutines&) { return 23; }
constexpr uint32_t first_number(const SetRoutinePaused&) { return 23; }
constexpr uint32_t first_number(const RemoveRoutine&) { return 23; }
constexpr uint32_t first_number(const RunRoutine&) { return 23; }
// No command starts at 24: that number belongs to the ask member of SendToBot, which
// protocol_number applies. 29 is passed over further down in the same way, for permission_mode.
constexpr uint32_t first_number(const DetachSession&) { return 25; }
constexpr uint32_t first_number(const AttachSession&) { return 26; }
constexpr uint32_t first_number(const IssueCard&) { return 27; }
constexpr uint32_t first_number(const RequestSecret&) { return 28; }
constexpr uint32_t first_number(const SecretPath&) { return 28; }
constexpr uint32_t first_number(const ListSecrets&) { return 28; }
constexpr uint32_t first_number(const CancelSecret&) { return 30; }
constexpr uint32_t first_number(const ListTranscription&) { return 31; }
constexpr uint32_t first_number(const DownloadTranscription&) { return 31; }
constexpr uint32_t first_number(const CancelTranscriptionDownload&) { return 31; }
constexpr uint32_t first_number(const DeleteTranscription&) { return 31; }
constexpr uint32_t first_number(const SelectTranscription&) { return 31; }
constexpr uint32_t first_number(const AddLibraryItem&) { return 32; }
constexpr uint32_t first_number(const ListLibrary&) { return 32; }
constexpr uint32_t first_number(const RemoveLibraryItem&) { return 32; }
// clang-format on

// Optional members that only later numbers know.
template <class Create>
uint32_t creating(const Create& r, uint32_t first) {
  // The higher number has to be tested first, because the first match returns. A CreateSession
  // that sets both permission_mode and base gets 29; with these two tests swapped it would get 10,
  // too low for permission_mode.
  if (r.permission_mode) return 29;
  // 10 lies above both values passed as first, 6 for CreateSession and 7 for CreateDraft, so this
  // return can't lower the number.
  if (r.base) return 10;
  return first;
}

uint32_t protocol_number(const Request& request) {
  // The generic lambda is instantiated for each alternative of Request and calls the overload for
  // it. std::visit throws std::bad_variant_access if an earlier exception left the variant without
  // a value.
  const uint32_t first = std::visit([](const auto& r) { return first_number(r); }, request);
  if (const auto* r = std::get_if<CreateSession>(&request)) return creating(*r, first);
  if (const auto* r = std::get_if<CreateDraft>(&request)) return creating(*r, first);
  // A later member costs a higher number just when it is used: with tailscale set the request
  // needs 33, otherwise it stays at 11.
  if (const auto* r = std::get_if<SetRemoteAccess>(&request)) return r->tailscale ? 33 : first;
  // The same pattern: 17 for a plain SendToBot, 24 once ask is set.
  if (const auto* r = std::get_if<SendToBot>(&request)) return r->ask ? 24 : first;
  return first;
}

}  // namespace

Envelope request_envelope(Request request) {
  // Worked out before the move below, since a moved-from request may no longer hold the members
  // that the number depends on.
  const uint32_t v = protocol_number(request);
  return Envelope{v, std::move(request)};
}

}  // namespace nolm::protocol

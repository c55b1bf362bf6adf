/*
 * Maps the link's control messages to JSON text and back. The record and union declarations
 * describe the wire names once, and the JSON codec uses them for both directions. encode_control
 * writes whichever alternative the variant holds; decode_control refuses input in stages, by size,
 * outer form, content and ending, and yields a message only when each stage passes.
 */
#include "relay/control.h"

#include "json/codec.h"

namespace nolm::relay {

// Each field pairs a wire name with its member. In the union below, tags, variant_names and the
// alternatives of Control must keep the same order, because they are matched by index:
// attach_error sits at 3, as AttachError does. A new kind also changes the count 13, and one
// placed before Unknown moves catch_all from 12.
NOLM_JSON_RECORD(Challenge, "Challenge", field("protocol", &Challenge::protocol),
                 field("nonce", &Challenge::nonce))
NOLM_JSON_RECORD(Attach, "Attach", field("protocol", &Attach::protocol), field("key", &Attach::key),
                 field("signature", &Attach::signature), field("version", &Attach::version))
NOLM_JSON_RECORD(Attached, "Attached", field("id", &Attached::id),
                 field("hostname", &Attached::hostname), field("port", &Attached::port),
                 field("instance", &Attached::instance))
NOLM_JSON_RECORD(AttachError, "AttachError", field("code", &AttachError::code),
                 field("message", &AttachError::message))
NOLM_JSON_RECORD(Open, "Open", field("conn", &Open::conn), field("peer", &Open::peer),
                 field("sni", &Open::sni))
NOLM_JSON_RECORD(Window, "Window", field("conn", &Window::conn), field("bytes", &Window::bytes))
NOLM_JSON_RECORD(End, "End", field("conn", &End::conn))
NOLM_JSON_RECORD(Reset, "Reset", field("conn", &Reset::conn), field("reason", &Reset::reason))
NOLM_JSON_RECORD(Certify, "Certify", field("csr", &Certify::csr))
NOLM_JSON_RECORD(Certificate, "Certificate", field("chain", &Certificate::chain))
NOLM_JSON_RECORD(CertificateError, "CertificateError", field("reason", &CertificateError::reason))
NOLM_JSON_RECORD(Drain, "Drain", field("reason", &Drain::reason))
NOLM_JSON_RECORD(Unknown, "Unknown")

NOLM_JSON_UNION(Control,
                (json::UnionDesc<Control, 13>{
                    .name = "Control",
                    .tag_key = "type",
                    .tags = {"challenge", "attach", "attached", "attach_error", "open", "window",
                             "end", "reset", "certify", "certificate", "certificate_error", "drain",
                             "unknown"},
                    .variant_names = {"Challenge", "Attach", "Attached", "AttachError", "Open",
                                      "Window", "End", "Reset", "Certify", "Certificate",
                                      "CertificateError", "Drain", "Unknown"},
                    .catch_all = 12}))

std::string encode_control(const Control& message) { return json::to_string(message); }

std::string control_to_text(const Control& message) { return encode_control(message); }

std::optional<Control> decode_control(std::string_view text) {
  // Checked before any parsing; exactly 1048576 bytes is still accepted.
  if (text.size() > kMaxMessageBytes) return std::nullopt;
  json::TextReader reader(text);
  // Only the object form: the codec would also take a record's array form.
  if (reader.peek_kind() != json::Kind::Object) return std::nullopt;
  Control out;
  if (!json::Codec<Control>::read_object(reader, out)) return std::nullopt;
  // A good object alone is not enough: an error at the end of the text refuses it too.
  if (!reader.finish()) return std::nullopt;
  return out;
}

}  // namespace nolm::relay

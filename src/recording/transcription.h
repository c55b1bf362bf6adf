/*
 * Pairs plain value structs with the JSON mappings that turn their snake_case members into
 * camelCase keys, and adds a hand-written codec for TranscribeOutcome. TranscriptionStatus nests
 * the model, device and download records, so their mappings stand ahead of its own. For an
 * outcome, the codec first takes in a complete JSON value, then interpret finds the kind and
 * content in it and hands the content to the reader of the chosen alternative. Writing starts from
 * the variant's index, which ties the order of the alternatives to the order of the kind names.
 */
#pragma once
// Dictation as answers show it: the speech models of the catalogue, the
// audio devices, downloads in progress, the state of transcription, and the
// outcome of transcribing an upload. Records only; the recorder and the
// speech models come with dictation.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "recording/input_devices.h"

namespace nolm::recording {

struct SpeechModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string repo;
  std::string revision;
  std::string filename;
  uint64_t size_bytes = 0;
  std::string sha256;  // the file's expected digest
  std::string languages;
  uint8_t speed = 0;
  uint8_t accuracy = 0;
  friend bool operator==(const SpeechModelInfo&, const SpeechModelInfo&) = default;
};
// The struct and this list are kept in step by hand: a member added above without a field here
// would take part in equality but have no key in the JSON.
NOLM_JSON_RECORD(
    SpeechModelInfo, "SpeechModelInfo", field("id", &SpeechModelInfo::id),
    field("name", &SpeechModelInfo::name), field("description", &SpeechModelInfo::description),
    field("repo", &SpeechModelInfo::repo), field("revision", &SpeechModelInfo::revision),
    field("filename", &SpeechModelInfo::filename), field("sizeBytes", &SpeechModelInfo::size_bytes),
    field("sha256", &SpeechModelInfo::sha256), field("languages", &SpeechModelInfo::languages),
    field("speed", &SpeechModelInfo::speed), field("accuracy", &SpeechModelInfo::accuracy))

NOLM_JSON_RECORD(InputDevice, "InputDevice", field("name", &InputDevice::name),
                 field("isDefault", &InputDevice::is_default))

struct SpeechModelDownload {
  std::string model_id;
  uint64_t received = 0;
  uint64_t total = 0;
  std::optional<std::string> error;
  bool cancelled = false;
  friend bool operator==(const SpeechModelDownload&, const SpeechModelDownload&) = default;
};
NOLM_JSON_RECORD(SpeechModelDownload, "SpeechModelDownload",
                 field("modelId", &SpeechModelDownload::model_id),
                 field("received", &SpeechModelDownload::received),
                 field("total", &SpeechModelDownload::total),
                 field("error", &SpeechModelDownload::error),
                 field("cancelled", &SpeechModelDownload::cancelled))

struct TranscriptionStatus {
  std::vector<SpeechModelInfo> models;
  std::vector<std::string> installed;  // ids
  std::optional<std::string> selected_model;
  std::string recommended;
  std::vector<InputDevice> devices;
  std::optional<std::string> selected_device;
  bool mute_while_recording = false;
  bool ready = false;
  std::vector<SpeechModelDownload> downloads;
  std::optional<std::string> unsupported;
  std::optional<std::string> transcribe_on;
  friend bool operator==(const TranscriptionStatus&, const TranscriptionStatus&) = default;
};
NOLM_JSON_RECORD(TranscriptionStatus, "TranscriptionStatus",
                 field("models", &TranscriptionStatus::models),
                 field("installed", &TranscriptionStatus::installed),
                 field("selectedModel", &TranscriptionStatus::selected_model),
                 field("recommended", &TranscriptionStatus::recommended),
                 field("devices", &TranscriptionStatus::devices),
                 field("selectedDevice", &TranscriptionStatus::selected_device),
                 field("muteWhileRecording", &TranscriptionStatus::mute_while_recording),
                 field("ready", &TranscriptionStatus::ready),
                 field("downloads", &TranscriptionStatus::downloads),
                 field("unsupported", &TranscriptionStatus::unsupported),
                 field("transcribeOn", &TranscriptionStatus::transcribe_on))

// The outcome of "transcribe_upload": {"kind": …} with the variant's content
// under "value" (none for noAudio and empty).
namespace outcome {
// Has no record mapping, because its content is a bare string that the outcome codec reads and
// writes itself.
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct NeedsModel {
  std::optional<std::string> audio_path;
  friend bool operator==(const NeedsModel&, const NeedsModel&) = default;
};
NOLM_JSON_RECORD(NeedsModel, "NeedsModel", field("audioPath", &NeedsModel::audio_path))
struct NoAudio {
  friend bool operator==(const NoAudio&, const NoAudio&) = default;
};
// Like NoAudio it has no members, so two of them compare equal and comparing outcomes comes down
// to which alternative is held.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Failed {
  std::string message;
  std::optional<std::string> audio_path;
  friend bool operator==(const Failed&, const Failed&) = default;
};
NOLM_JSON_RECORD(Failed, "Failed", field("message", &Failed::message),
                 field("audioPath", &Failed::audio_path))
}  // namespace outcome

using TranscribeOutcome = std::variant<outcome::Text, outcome::NeedsModel, outcome::NoAudio,
                                       outcome::Empty, outcome::Failed>;

}  // namespace nolm::recording

// Adjacently tagged: the kind, then the content under "value". Read from
// that object (keys in any order) or from the array [kind, content], as an
// app reads another machine's answer.
template <>
struct nolm::json::Codec<nolm::recording::TranscribeOutcome> {
  // Given to unknown_variant as the list of accepted kinds. It must name the same tags that
  // interpret tests for; the order selects nothing here, unlike in the table that write indexes.
  static constexpr std::string_view kKindNames[] = {"text", "needsModel", "noAudio", "empty",
                                                    "failed"};

  template <class S>
  static Status read(S& s, nolm::recording::TranscribeOutcome& out) {
    // The value is taken in whole because "kind" may come after "value": until the kind is known,
    // there is no telling which type the content should be read as.
    Value held;
    if (auto st = s.read_value(held); !st) return st;
    auto read = interpret(held, out);
    // interpret sees the held value and not the stream, so its error goes through the stream's fix
    // before it is returned. On such an error out keeps its former outcome, since interpret
    // assigns it as the last step of a successful branch.
    if (!read) return std::unexpected(s.fix(std::move(read).error()));
    return {};
  }

  static Status interpret(const Value& held, nolm::recording::TranscribeOutcome& out) {
    namespace o = nolm::recording::outcome;
    // Both point into held without copying, so held must outlive them. Null means the part has not
    // been found.
    const Value* kind = nullptr;
    const Value* content = nullptr;
    if (held.kind() == Value::Kind::Object) {
      for (const auto& [key, value] : held.members()) {
        // Selects which of the two pointers this key fills. Other keys select none and are
        // skipped, so an object with additional keys still reads.
        const Value** slot = key == "kind" ? &kind : key == "value" ? &content : nullptr;
        if (!slot) continue;
        // A filled slot means the key came before. The read then fails instead of letting the
        // later value win.
        if (*slot) return std::unexpected(duplicate_field(key));
        *slot = &value;
      }
      // Just the kind is required at this point. Whether a missing "value" matters depends on the
      // kind, so that is left to the branches below.
      if (!kind) return std::unexpected(missing_field("kind"));
    } else if (held.kind() == Value::Kind::Array) {
      const auto& items = held.items();
      // One item is a kind without content, as in ["noAudio"]; two are kind and content, as in
      // ["text", "hello"]. An empty array or one of three items fails with its actual length in
      // the error.
      if (items.empty() || items.size() > 2) {
        return std::unexpected(
            invalid_length(items.size(), Expect{"adjacently tagged enum TranscribeOutcome"}));
      }
      kind = &items[0];
      if (items.size() == 2) content = &items[1];
    } else {
      ValueReader r(held);
      return std::unexpected(r.invalid_type(Expect{"adjacently tagged enum TranscribeOutcome"}));
    }
    // The kind must be given by name. A number such as 3 is refused here and not taken as the
    // index of an alternative.
    if (kind->kind() != Value::Kind::String) {
      ValueReader r(*kind);
      return std::unexpected(r.invalid_type(Expect{"variant identifier"}));
    }
    const std::string& tag = kind->as_string();
    // Checks presence alone. For {"kind": "text", "value": null} the content is there, so this
    // passes and the string codec decides about the null.
    auto need = [&]() -> Status {
      if (!content) return std::unexpected(missing_field("value"));
      return {};
    };
    // For kinds without content: a missing value and an explicit null both pass, so {"kind":
    // "empty"} and {"kind": "empty", "value": null} read alike, while {"kind": "empty", "value":
    // {}} is an error.
    auto unit = [&]() -> Status {
      if (content && content->kind() != Value::Kind::Null) {
        ValueReader r(*content);
        return std::unexpected(r.invalid_type(Expect{"unit variant"}));
      }
      return {};
    };
    if (tag == "text") {
      if (auto st = need(); !st) return st;
      ValueReader r(*content);
      // Read into a local first and moved to out after success, so a failure halfway leaves no
      // partly filled outcome behind. The needsModel and failed branches do the same.
      o::Text text;
      if (auto st = Codec<std::string>::read(r, text.text); !st) return st;
      out = std::move(text);
    } else if (tag == "needsModel") {
      if (auto st = need(); !st) return st;
      ValueReader r(*content);
      o::NeedsModel needs;
      if (auto st = Codec<o::NeedsModel>::read(r, needs); !st) return st;
      out = std::move(needs);
    } else if (tag == "failed") {
      if (auto st = need(); !st) return st;
      ValueReader r(*content);
      o::Failed failed;
      if (auto st = Codec<o::Failed>::read(r, failed); !st) return st;
      out = std::move(failed);
    } else if (tag == "noAudio") {
      if (auto st = unit(); !st) return st;
      out = o::NoAudio{};
    } else if (tag == "empty") {
      if (auto st = unit(); !st) return st;
      out = o::Empty{};
    } else {
      // No alternative stands for unknown kinds, so a new one needs a branch here as well as an
      // entry in both name tables.
      return std::unexpected(unknown_variant(tag, kKindNames));
    }
    return {};
  }

  template <class W>
  static void write(W& w, const nolm::recording::TranscribeOutcome& v) {
    namespace o = nolm::recording::outcome;
    // Indexed by the variant's position, so the order must match TranscribeOutcome: a Failed sits
    // at index 4 and gives "failed". The variant must hold an alternative, as a valueless one has
    // no index in this table.
    static constexpr std::string_view kKinds[] = {"text", "needsModel", "noAudio", "empty",
                                                  "failed"};
    w.begin_object();
    w.key("kind");
    w.string(kKinds[v.index()]);
    // The two kinds without content match none of these tests and end as {"kind": "empty"} or
    // {"kind": "noAudio"}, a form that the unit check accepts when it is read back.
    if (const auto* text = std::get_if<o::Text>(&v)) {
      w.key("value");
      w.string(text->text);
    } else if (const auto* needs = std::get_if<o::NeedsModel>(&v)) {
      w.key("value");
      Codec<o::NeedsModel>::write(w, *needs);
    } else if (const auto* failed = std::get_if<o::Failed>(&v)) {
      w.key("value");
      Codec<o::Failed>::write(w, *failed);
    }
    w.end_object();
  }
};

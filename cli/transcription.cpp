/*
 * Lists and manages the speech-to-text models by sending requests to the app and reading the model
 * list each answer carries. The run functions look their model up in that list and word their
 * message from its flags. Downloading sends one request to start, then asks for the list again and
 * again until the model is installed, has failed or is no longer downloading. The listing goes to
 * standard output; progress and outcomes go to standard error.
 */
#include "cli/transcription.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/unicode.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/root.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace {

namespace p = protocol;
using Model = p::TranscriptionModelSummary;

// The pause between the end of one list request and the start of the next while a download is
// followed.
constexpr std::chrono::milliseconds kPollInterval{500};

// The list, download, cancel, use and delete requests are all answered with the same type, which
// is why callers read the outcome from the models in it.
Result<p::response::Transcription> request_transcription(p::Request request) {
  return expect_answer<p::response::Transcription>(send_request(std::move(request)));
}

// Returns a copy, so the model stays valid after the list it came from is gone.
Result<Model> find_transcription_model(const std::vector<Model>& models, const std::string& id) {
  for (const auto& m : models)
    if (m.id == id) return m;
  return std::unexpected("no model " + id + ". `nolm transcription ls` lists them.");
}

// Whole percent, rounded down and kept within 0 to 100: 125 of 1000 gives 12. An unknown size of 0
// gives 0 rather than a division by zero.
uint64_t percent(uint64_t done, uint64_t size) {
  if (size == 0) return 0;
  // done * 100 may pass 64 bits for a huge count; the quotient is capped anyway.
  const unsigned __int128 share = static_cast<unsigned __int128>(done) * 100 / size;
  return share > 100 ? 100 : static_cast<uint64_t>(share);
}

// Counts UTF-8 code points by skipping continuation bytes, those whose top two bits are 10. An "é"
// stored as C3 A9 counts once, where size() would say 2.
size_t characters(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// The caller passes the length in characters, since text.size() counts bytes and would pad
// accented text too little. Text already at or over the width comes back unchanged.
std::string padded(std::string text, size_t width, size_t length) {
  if (length < width) text.append(width - length, ' ');
  return text;
}

// The order of the tests decides which state shows: a running download hides the others, and a
// past failure appears only when the model is neither downloading nor installed. `downloading` is
// tested for presence, not for its value, so a download at 0 bytes still reads "downloading 0%".
std::string status_text(const Model& m) {
  if (m.downloading)
    return "downloading " + std::to_string(percent(*m.downloading, m.size_bytes)) + "%";
  if (m.installed && m.selected) return "in use";
  if (m.installed) return "downloaded";
  if (m.failed) return "failed: " + *m.failed;
  return "";
}

}  // namespace

// The unit changes at 1000 MB: 640,000,000 bytes give "640 MB" and 1,200,000,000 give "1.2 GB".
std::string model_size_text(uint64_t size_bytes) {
  const double mb = static_cast<double>(size_bytes) / 1'000'000.0;
  char text[64];
  if (mb >= 1000) {
    std::snprintf(text, sizeof text, "%.1f GB", mb / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f MB", std::round(mb));
  }
  return text;
}

Result<void> run_transcription_ls() {
  auto listed = TRY(request_transcription(p::ListTranscription{}));
  size_t id_width = 0;
  size_t languages_width = 0;
  // A first pass finds the widest id and languages text, because no row can be padded before all
  // the widths are known.
  for (const auto& m : listed.models) {
    id_width = std::max(id_width, m.id.size());
    languages_width = std::max(languages_width, characters(m.languages));
  }
  std::string lines;
  for (const auto& m : listed.models) {
    const std::string size = model_size_text(m.size_bytes);
    const std::string status = status_text(m);
    std::string row = m.selected ? "*" : " ";
    row += " " + padded(m.id, id_width, characters(m.id)) + "  ";
    // Sizes are aligned to the right in 7 columns, so "640 MB" gets one leading space.
    row += std::string(size.size() < 7 ? 7 - size.size() : 0, ' ') + size + "  ";
    row += padded(m.languages, languages_width, characters(m.languages)) + "  ";
    // 15 columns just hold "downloading 37%". A longer status, such as a failure text, is not cut
    // and pushes the rest of its row to the right.
    row += padded(status, 15, characters(status)) + "  ";
    if (m.recommended) row += "recommended";
    // Trailing white space of any kind goes (a failure text may end in a
    // tab or a line break); the marker's leading space stays.
    const std::string_view kept = trim_white_space(row);
    // `kept` is a view into `row`, so its end is measured from the start of `row` and the leading
    // spaces are counted in. With two spaces, "ab" and three more spaces, the end is 4 and the row
    // becomes two spaces and "ab".
    row.resize(static_cast<size_t>(kept.data() + kept.size() - row.data()));
    lines += row + "\n";
  }
  out(lines);
  return {};
}

Result<void> run_transcription_download(const std::string& model) {
  auto started = TRY(request_transcription(p::DownloadTranscription{{model}}));
  if (started.unsupported) return std::unexpected(std::move(*started.unsupported));
  const Model first = TRY(find_transcription_model(started.models, model));
  if (first.installed) {
    err(first.name + " is already downloaded.\n");
    return {};
  }
  // `name` refers into `first`, which lives for the whole function, while `now` is replaced on
  // each round.
  const std::string& name = first.name;
  const std::string size = model_size_text(first.size_bytes);
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  // Empty until the first progress line is written, so that line appears whatever the percentage
  // is.
  std::optional<uint64_t> last_written;
  while (true) {
    auto listed = TRY(request_transcription(p::ListTranscription{}));
    const Model now = TRY(find_transcription_model(listed.models, model));
    // Installed is tested before downloading, since a finished model is no longer downloading and
    // would otherwise be reported as called off.
    if (now.installed) {
      err(std::string(terminal ? "\n" : "") + "Downloaded " + name +
          (now.selected ? " and in use" : "") + ".\n");
      return {};
    }
    if (!now.downloading) {
      // Progress on a terminal leaves the cursor at the end of its line, so the error text needs a
      // new line to start on.
      if (terminal) err("\n");
      if (now.failed) return std::unexpected("could not download " + name + ": " + *now.failed);
      return std::unexpected("the download of " + name + " was called off");
    }
    const uint64_t share = percent(*now.downloading, first.size_bytes);
    // A terminal gets one line rewritten in place through the carriage return. Other output, such
    // as a log, gets a new line only after a gain of at least 10 points: shares of 0, 4, 11, 19
    // and 21 print 0, 11 and 21.
    if (terminal) {
      err("\rDownloading " + name + ": " + std::to_string(share) + "% of " + size);
    } else if (!last_written || share >= *last_written + 10) {
      err("Downloading " + name + ": " + std::to_string(share) + "%\n");
      last_written = share;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<void> run_transcription_cancel(const std::string& model) {
  auto answer = TRY(request_transcription(p::CancelTranscriptionDownload{{model}}));
  const Model m = TRY(find_transcription_model(answer.models, model));
  // The message follows the state in the answer, so a model that is not downloading is told as
  // such and still counts as success.
  err(m.downloading ? "Calling off " + m.name + ".\n" : m.name + " is not downloading.\n");
  return {};
}

Result<void> run_transcription_use(const std::string& model) {
  auto answer = TRY(request_transcription(p::SelectTranscription{{model}}));
  const Model m = TRY(find_transcription_model(answer.models, model));
  err("Dictation sent to this machine now uses " + m.name + ".\n");
  return {};
}

Result<void> run_transcription_rm(const std::string& model) {
  auto answer = TRY(request_transcription(p::DeleteTranscription{{model}}));
  // The name is taken from the list sent after the deletion, so the model must still be listed
  // there; otherwise the "no model" error is returned.
  const Model m = TRY(find_transcription_model(answer.models, model));
  std::string text = "Deleted " + m.name + ".\n";
  const bool in_use = std::any_of(answer.models.begin(), answer.models.end(),
                                  [](const Model& e) { return e.selected; });
  const bool any_installed = std::any_of(answer.models.begin(), answer.models.end(),
                                         [](const Model& e) { return e.installed; });
  // The hint is for when no model is selected but another is still installed. With none installed
  // there is nothing to pick, so it is left out.
  if (!in_use && any_installed)
    text += "No model is in use now. Pick one with `nolm transcription use <model>`.\n";
  err(text);
  return {};
}

namespace {

// The one MODEL argument that download, cancel, use and rm share. Its
// absence is told in the words the other usage errors use, not the
// parser's "model is required".
struct ModelArg {
  CLI::Option* model = nullptr;

  static ModelArg declare(CLI::App& app) {
    return {option(app, "model", "A model id, as `nolm transcription ls` lists it")
                ->type_name("MODEL")};
  }
  // Called when the command runs, not when it is declared, because the count is known only after
  // parsing.
  std::string value() const {
    if (model->count() == 0)
      raise_usage_error("the following required argument was not provided: model");
    return model->as<std::string>();
  }
};

// The run function is a template argument, so each instance is a plain function that fits
// `.declare` directly, and the runner has to capture only the argument.
template <Result<void> (*run)(const std::string&)>
Runner declare_model_command(CLI::App& app) {
  const ModelArg arg = ModelArg::declare(app);
  return [=] { return run(arg.value()); };
}

}  // namespace

void declare_transcription(Commands& commands) {
  // The group entry has no `declare`, so it brings no runner of its own; the work is in the
  // commands below it.
  commands.add({.path = "transcription",
                .about = "The speech-to-text models on this machine's server: list, download, "
                         "use, delete. Phones and desktops dictating here use the one in use"});
  commands.add(
      {.path = "transcription ls",
       .about = "List the models: which are downloaded, and which one is in use",
       .declare = [](CLI::App&) -> Runner { return [] { return run_transcription_ls(); }; }});
  commands.add({.path = "transcription download",
                .about = "Download a model, showing its progress. The download runs on the "
                         "server, so stopping this command leaves it going; `cancel` calls it "
                         "off. The first model downloaded is put in use",
                .declare = [](CLI::App& app) {
                  Runner run = declare_model_command<run_transcription_download>(app);
                  app.footer("Example:\n  nolm transcription download parakeet-unified-en-0.6b\n");
                  return run;
                }});
  commands.add({.path = "transcription cancel",
                .about = "Call off a running download",
                .declare = declare_model_command<run_transcription_cancel>});
  commands.add({.path = "transcription use",
                .about = "Put a downloaded model in use",
                .declare = declare_model_command<run_transcription_use>});
  commands.add({.path = "transcription rm",
                .about = "Delete a downloaded model",
                .declare = declare_model_command<run_transcription_rm>});
}

}  // namespace nolm::cli

/*
 * Turns machine sharing on or off through a request, and draws the server's connection link as a
 * QR code. Pairing reads the public address, then the token, builds the link and hands it to the
 * drawing, which loads the encoder at run time. The code goes to standard output, while the
 * sharing messages go to standard error.
 */
#include "cli/pair.h"

#include <dlfcn.h>
#include <qrencode.h>

#include <cerrno>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/os_error.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/server.h"
#include "cli/wire.h"
#include "protocol/request.h"
#include "shared/endpoint.h"

namespace nolm::cli {

namespace p = protocol;

namespace {

constexpr int kQuiet = 4;

// The encoder is loaded when a code is drawn: linked, it would be loaded by
// every run of the client, and Debian ships no static library of it.
struct Encoder {
  // decltype takes the types from the library's header without using the functions, so nothing has
  // to be linked.
  decltype(&QRcode_encodeString) encode = nullptr;
  decltype(&QRcode_free) free = nullptr;
};

Result<Encoder> load_encoder() {
  // The handle stays open, because the returned pointers lead into the library's code.
  void* library = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror clears its message when read, so it is called once and kept.
    const char* why = ::dlerror();
    return std::unexpected(std::string("could not load the QR encoder: ") +
                           (why ? why : "unknown error"));
  }
  Encoder encoder;
  encoder.encode =
      reinterpret_cast<decltype(&QRcode_encodeString)>(::dlsym(library, "QRcode_encodeString"));
  encoder.free = reinterpret_cast<decltype(&QRcode_free)>(::dlsym(library, "QRcode_free"));
  if (!encoder.encode || !encoder.free)
    return std::unexpected(std::string("could not load the QR encoder: a function is missing"));
  return encoder;
}

}  // namespace

Result<std::string> draw_qr(std::string_view text) {
  const Encoder encoder = TRY(load_encoder());
  // The encoder wants a NUL-ended string, which a view need not be; a text with a NUL inside is
  // encoded up to it.
  const std::string nul_ended(text);
  // Cleared so that an earlier call's leftover is not reported; if it is still 0 after a failure,
  // EINVAL stands in.
  errno = 0;
  // Version 0 lets the library choose the smallest symbol that fits, and the final 1 keeps upper
  // and lower case apart.
  QRcode* code = encoder.encode(nul_ended.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) {
    const int error = errno;
    // The encoder tells why only through errno; that is its message.
    return std::unexpected(os_error_text(error ? error : EINVAL));
  }
  const int n = code->width;
  // A symbol 21 modules wide gives 29 rows and 15 lines of text. The last line pairs row 28 with a
  // row outside the grid, which `at` reports as dark, so its lower half stays blank.
  const int size = n + 2 * kQuiet;
  std::vector<bool> dark(static_cast<size_t>(size) * size, false);
  // Bit 0 of each byte says whether the module is dark; the other bits are masked off.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      dark[static_cast<size_t>(y + kQuiet) * size + x + kQuiet] = code->data[y * n + x] & 1;
  encoder.free(code);
  auto at = [&](int y, int x) { return y >= size || dark[static_cast<size_t>(y) * size + x]; };
  std::string drawn;
  for (int y = 0; y < size; y += 2) {
    if (y > 0) drawn += '\n';
    for (int x = 0; x < size; ++x) {
      // The blocks paint the light modules: a dark upper and a light lower one give the lower half
      // block. This suits light text on a dark terminal.
      const bool upper = at(y, x);
      const bool lower = at(y + 1, x);
      drawn += upper && lower ? " " : upper ? "\u2584" : lower ? "\u2580" : "\u2588";
    }
  }
  return drawn;
}

Result<void> run_machine_share(bool on) {
  auto shared = TRY(expect_answer<p::response::MachinesShared>(send_request(p::ShareMachines{on})));
  // The message follows the state in the answer, not the one requested.
  if (!shared.on) {
    err("Machines are not shared.\n");
  } else if (shared.machines.empty()) {
    err("Sharing is on. There are no machines to share yet.\n");
  } else {
    std::string names;
    for (const auto& name : shared.machines) names += (names.empty() ? "" : ", ") + name;
    err("Sharing " + names + " with whoever holds this machine's token.\n");
  }
  return {};
}

Result<void> run_server_pair() {
  // A failed read returns its own error; a read that finds no address gives the hint below, before
  // the token is touched.
  auto address = TRY(read_tunnel_url());
  if (!address) {
    return std::unexpected(
        std::string("the server has no public address yet. Turn it on: nolm server tunnel on"));
  }
  const std::string token = TRY(read_serve_token());
  const std::string link = shared::connect_link(*address, token, shared::machine_display_name());
  // Drawn before anything is printed, so a failure leaves standard output empty.
  const std::string drawn = TRY(draw_qr(link));
  // The dim note's sequences go to a file or pipe as well.
  out_exact(
      drawn + "\n\nPoint the iPhone's Camera at this, or scan it from Nolm's Add server.\n\n" +
      std::string(kDim) + "Anyone holding it can use this server." + std::string(kReset) + "\n");
  return {};
}

void declare_machine_share(Commands& commands) {
  commands.add({.path = "machine share",
                .about = "Let whoever holds this machine's token — your phone, another Mac — "
                         "reach every machine on its list through it, with no pairing of their "
                         "own. Off until turned on",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* state = on_off(app);
                  // The option has its value after parsing, so it is read when the runner runs;
                  // the pointer is copied because the local is gone by then.
                  return [=] { return run_machine_share(state->as<std::string>() == "on"); };
                }});
}

void declare_server_pair(Commands& commands) {
  commands.add({.path = "server pair",
                .about = "Show a QR code the Nolm iPhone app scans to add this server",
                .declare = [](CLI::App&) -> Runner { return [] { return run_server_pair(); }; }});
}

}  // namespace nolm::cli

// bench-deps: nolm_http nolm_runtime Boost::headers
// bench-programs: nolm-app nolm-serve
// A 64 MiB file of another machine read in 1 MiB ranges: by the desktop
// window's page through the "nolmserver" scheme (XHR, each range to its
// bytes in the page), beside the same ranges fetched by this program from
// the other machine's "/file" route over loopback, in the same run. The
// scheme's path is Qt's request job → the chunk walk and its fetch → the
// device Qt cuts the range from; the baseline is the route alone.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app_window.h"
#include "desktop/devtools_client.h"
#include "http/http_client.h"
#include "runtime/runtime.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::runtime::block_on;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::start_program_at;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kRanges = 64;
constexpr const char* kId = "bbbb0001";

// Bounds each wait for the window, which ends on the page's own state.
constexpr auto kWait = std::chrono::seconds(90);

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Milliseconds for the ranges in order, each checked for its length.
std::string page_script(const std::string& url) {
  return "(async () => { const get = (i) => new Promise((resolve, reject) => {"
         " const x = new XMLHttpRequest(); x.open('GET', " +
         json(url).dump() +
         "); x.setRequestHeader('Range', 'bytes=' + i * 1048576 + '-' + ((i + 1) * 1048576 - 1));"
         " x.responseType = 'arraybuffer';"
         " x.onload = () => x.response.byteLength === 1048576 ? resolve() : reject(new Error("
         "'short ' + x.response.byteLength)); x.onerror = () => reject(new Error('failed'));"
         " x.send(); });"
         " const t0 = performance.now(); for (let i = 0; i < " +
         std::to_string(kRanges) + "; i++) await get(i); return performance.now() - t0; })()";
}

int run() {
  // Goes last, after the programs that write in it.
  const nolm::testing::TempDir folder;
  const fs::path& scratch = folder.path();
  const fs::path home = scratch / "data";
  const fs::path other = scratch / "other";
  for (const auto& dir : {home, other, other / "attachments" / "x", scratch / "user"}) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
  }
  const fs::path file = other / "attachments" / "x" / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(kMiB, '\0');
    for (std::uint64_t i = 0; i < kMiB; ++i) block[i] = static_cast<char>(i * 7 % 251);
    for (std::uint64_t i = 0; i < kRanges; ++i) out.write(block.data(), block.size());
  }

  auto start_server = [&](const fs::path& data, const char* err) {
    std::map<std::string, std::optional<std::string>> env = {{"NOLM_HOME", data.string()},
                                                             {"HOME", (scratch / "user").string()},
                                                             {"NOLM_NO_ANALYTICS", "1"}};
    return start_program_at(nolm::testing::program_path("nolm-serve"), {}, environment_with(env),
                            scratch / err, true);
  };
  Program far = start_server(other, "other.err");
  if (!far.wait_for_output("listening on", std::chrono::seconds(60))) {
    std::fprintf(stderr, "the other server did not start:\n%s\n", far.stderr_text().c_str());
    return 1;
  }
  const std::string token = trimmed(nolm::testing::slurp(other / "serve-token"));
  const std::string port = std::to_string(std::stoi(nolm::testing::slurp(other / "serve-port")));
  {
    std::ofstream(home / "servers.json")
        << json::array({{{"id", kId}, {"name", "bee"}, {"url", "ws://127.0.0.1:" + port}}}).dump();
    std::ofstream(home / "credentials.json")
        << json({{std::string("server:") + kId, token}}).dump();
    fs::permissions(home / "credentials.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  Program here = start_server(home, "serve.err");
  if (!here.wait_for_output("listening on", std::chrono::seconds(60))) {
    std::fprintf(stderr, "the server did not start:\n%s\n", here.stderr_text().c_str());
    return 1;
  }

  nolm::testing::Xvfb xvfb(scratch);
  nolm::testing::DevTools window(nolm::testing::free_loopback_port());
  std::optional<Program> app;
  const auto opened = nolm::testing::open_app_window(app, window,
                                                     {.env = {{"NOLM_HOME", home.string()},
                                                              {"HOME", (scratch / "user").string()},
                                                              {"NOLM_NO_ANALYTICS", "1"}},
                                                      .display = xvfb.display(),
                                                      .scratch = scratch,
                                                      .limit = std::chrono::seconds(90)});
  if (!opened) {
    std::fprintf(stderr, "the window did not open: %s\n%s\n", opened.error().c_str(),
                 app->stderr_text().c_str());
    return 1;
  }
  // The page's policy keeps XHR to its own origin; the page itself reads
  // these files as media.
  window.send("Page.setBypassCSP", {{"enabled", true}});
  window.evaluate("location.reload(); true");
  if (!nolm::testing::eventually(
          [&] {
            return window.evaluate(
                       "document.readyState === 'complete' && "
                       "document.querySelector('.new-task') !== null") == json(true);
          },
          kWait)) {
    std::fprintf(stderr, "the window did not reload\n");
    return 1;
  }
  const std::string url = nolm::testing::remote_file_url(kId, fs::canonical(file).string());
  // Reads fail until the window links to the other machine; the first that
  // passes fetched every chunk, and a second finds all 64 still kept.
  json warm;
  if (!nolm::testing::eventually(
          [&] { return (warm = window.evaluate(page_script(url))).is_number(); }, kWait)) {
    std::fprintf(stderr, "the page could not read the file: %s\n%s\n", warm.dump().c_str(),
                 app->stderr_text().c_str());
    return 1;
  }
  const json cached = window.evaluate(page_script(url));

  // The scheme's own fetch pattern: 4 MiB ranges, a new connection each.
  const auto parts_started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < kRanges / 4; ++i) {
    nolm::http::HttpRequest request;
    request.url = "http://127.0.0.1:" + port +
                  "/file?path=" + nolm::testing::form_escape(fs::canonical(file).string());
    request.headers = {"Authorization: Bearer " + token,
                       "Range: bytes=" + std::to_string(i * 4 * kMiB) + "-" +
                           std::to_string((i + 1) * 4 * kMiB - 1)};
    request.timeout = std::chrono::seconds(30);
    auto answer = block_on(nolm::http::http_send(std::move(request)));
    if (!answer || answer->body.size() != 4 * kMiB) {
      std::fprintf(stderr, "the route's part %llu failed\n", static_cast<unsigned long long>(i));
      return 1;
    }
  }
  const double parts =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - parts_started)
          .count();

  const auto direct_started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < kRanges; ++i) {
    nolm::http::HttpRequest request;
    request.url = "http://127.0.0.1:" + port +
                  "/file?path=" + nolm::testing::form_escape(fs::canonical(file).string());
    request.headers = {
        "Authorization: Bearer " + token,
        "Range: bytes=" + std::to_string(i * kMiB) + "-" + std::to_string((i + 1) * kMiB - 1)};
    request.timeout = std::chrono::seconds(30);
    auto answer = block_on(nolm::http::http_send(std::move(request)));
    if (!answer || answer->body.size() != kMiB) {
      std::fprintf(stderr, "the route's range %llu failed\n", static_cast<unsigned long long>(i));
      return 1;
    }
  }
  const double direct =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - direct_started)
          .count();
  const double first = warm.get<double>();
  const double again = cached.is_number() ? cached.get<double>() : 0.0;
  std::printf("64 MiB in 1 MiB ranges, milliseconds for all and MiB/s\n");
  std::printf("%-40s %10.1f %8.1f\n", "nolmserver from the page, first read", first,
              64000.0 / first);
  std::printf("%-40s %10.1f %8.1f\n", "nolmserver from the page, chunks kept", again,
              again > 0 ? 64000.0 / again : 0.0);
  std::printf("%-40s %10.1f %8.1f\n", "\"/file\" by this program (baseline)", direct,
              64000.0 / direct);
  std::printf("%-40s %10.1f %8.1f\n", "\"/file\" by this program in 4 MiB parts", parts,
              64000.0 / parts);
  std::printf("ratio of the first read to the baseline: %.2fx\n", first / direct);
  return 0;
}

}  // namespace
}  // namespace bench

int main() { return bench::run(); }

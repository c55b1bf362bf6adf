// bench-deps: nolm_http nolm_runtime Boost::headers
// bench-programs: nolm-app nolm-serve
// A 64 MiB file of another machine read in 1 MiB ranges: by the desktop
// window's page through the "nolmserver" scheme (XHR, each range to its
// bytes in the page), beside the same ranges fetched by this program from
// the other machine's "/file" route over loopback, in the same run. The
// scheme's path is Qt's request job → the chunk walk and its fetch → the
// device Qt cuts the range from; the baseline is the route alone. The same
// page also reads the route itself and a file of this machine through the
// asset scheme (Qt's own file device): what the embedded browser costs on
// its own, over HTTP and through an app scheme.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app_window.h"
#include "desktop/devtools_client.h"
#include "http/http_client.h"
#include "runtime/runtime.h"
#include "server_registry/transfer.h"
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
constexpr int kRounds = 3;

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

// The 1, 5 and 15 minute figures.
std::string load_average() {
  const std::string text = nolm::testing::slurp("/proc/loadavg");
  std::size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = text.find(' ', end + 1);
  return text.substr(0, end);
}

struct Rows {
  std::vector<double> first, kept, page_route, page_asset, direct, parts, ratio, page_ratio;
};

// Min, median and max.
std::array<double, 3> spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

void print_row(const char* name, const std::vector<double>& values) {
  const auto [low, mid, high] = spread(values);
  std::printf("%-40s %9.1f %9.1f %9.1f\n", name, low, mid, high);
}

// Milliseconds for the whole file read from the route in parts of `part`
// bytes, a new connection each.
std::expected<double, std::string> route_read(const std::string& port, const std::string& token,
                                              const std::string& path, std::uint64_t part) {
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t at = 0; at < kRanges * kMiB; at += part) {
    nolm::http::HttpRequest request;
    request.url = "http://127.0.0.1:" + port + "/file?path=" + nolm::testing::form_escape(path);
    request.headers = {"Authorization: Bearer " + token,
                       "Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + part - 1)};
    request.timeout = std::chrono::seconds(30);
    // The scheme's own fetch has this cap, which lets the client size the
    // body from its length.
    request.max_body = nolm::servers::kFetchLargest;
    auto answer = block_on(nolm::http::http_send(std::move(request)));
    if (!answer || answer->body.size() != part)
      return std::unexpected("the route's part at " + std::to_string(at) + " failed");
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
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
  // One file under three names: each round's first read finds none of its
  // chunks kept.
  const fs::path folder_x = other / "attachments" / "x";
  const fs::path file = folder_x / "big0.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(kMiB, '\0');
    for (std::uint64_t i = 0; i < kMiB; ++i) block[i] = static_cast<char>(i * 7 % 251);
    for (std::uint64_t i = 0; i < kRanges; ++i) out.write(block.data(), block.size());
  }
  for (int round = 1; round < kRounds; ++round)
    fs::create_hard_link(file, folder_x / ("big" + std::to_string(round) + ".bin"));
  std::ofstream(folder_x / "probe.txt") << "linked";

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
                                                      .limit = std::chrono::seconds(90),
                                                      // The page reads the route's origin.
                                                      .chromium_flags = "--disable-web-security"});
  if (!opened) {
    std::fprintf(stderr, "the window did not open: %s\n%s\n", opened.error().c_str(),
                 app->stderr_text().c_str());
    return 1;
  }
  // The page's policy keeps XHR to its own origin (the page itself reads
  // these files as media): lifted for the load that follows. Past the
  // first-run screens, whose animation would have the window draw every
  // frame of the read.
  window.send("Page.setBypassCSP", {{"enabled", true}});
  if (const auto past = nolm::testing::past_first_run(window, kWait); !past) {
    std::fprintf(stderr, "the window did not reload: %s\n", past.error().c_str());
    return 1;
  }
  // Reads fail until the window links to the other machine: a small file
  // shows the link, so that the first reads below time only themselves.
  const std::string probe =
      nolm::testing::remote_file_url(kId, fs::canonical(folder_x / "probe.txt").string());
  json linked;
  if (!nolm::testing::eventually(
          [&] {
            linked = window.evaluate(
                "new Promise((resolve) => { const x = new XMLHttpRequest(); x.open('GET', " +
                json(probe).dump() +
                "); x.onload = () => resolve(x.responseText === 'linked');"
                " x.onerror = () => resolve(false); x.send(); })");
            return linked == json(true);
          },
          kWait)) {
    std::fprintf(stderr, "the page could not read the other machine's file: %s\n%s\n",
                 linked.dump().c_str(), app->stderr_text().c_str());
    return 1;
  }

  // The asset scheme's copy of the file, in this machine's attachments.
  const fs::path local = home / "attachments" / "y" / "local.bin";
  fs::create_directories(local.parent_path());
  fs::create_hard_link(file, local);
  const std::string asset_url = "nolm-asset://localhost" + fs::canonical(local).string();

  Rows rows;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path =
        fs::canonical(folder_x / ("big" + std::to_string(round) + ".bin")).string();
    const std::string url = nolm::testing::remote_file_url(kId, path);
    // The first read fetches every chunk; the second finds all 64 kept.
    const json first = window.evaluate(page_script(url));
    const json again = window.evaluate(page_script(url));
    const json route = window.evaluate(
        page_script("http://127.0.0.1:" + port + "/file?path=" + nolm::testing::form_escape(path) +
                    "&token=" + nolm::testing::form_escape(token)));
    const json asset = window.evaluate(page_script(asset_url));
    for (const json* read : {&first, &again, &route, &asset}) {
      if (read->is_number()) continue;
      std::fprintf(stderr, "the page could not read the file: %s\n%s\n", read->dump().c_str(),
                   app->stderr_text().c_str());
      return 1;
    }
    rows.first.push_back(first.get<double>());
    rows.kept.push_back(again.get<double>());
    rows.page_route.push_back(route.get<double>());
    rows.page_asset.push_back(asset.get<double>());
    // The scheme's own fetch pattern: 4 MiB ranges, a new connection each.
    auto parts = route_read(port, token, path, 4 * kMiB);
    auto direct = route_read(port, token, path, kMiB);
    if (!parts || !direct) {
      std::fprintf(stderr, "%s\n", (!parts ? parts : direct).error().c_str());
      return 1;
    }
    rows.parts.push_back(*parts);
    rows.direct.push_back(*direct);
    rows.ratio.push_back(rows.first.back() / rows.direct.back());
    rows.page_ratio.push_back(rows.first.back() / rows.page_route.back());
  }
  std::printf(
      "64 MiB in 1 MiB ranges, milliseconds for all (min/median/max of %d rounds), "
      "load average %s\n",
      kRounds, load_average().c_str());
  print_row("nolmserver from the page, first read", rows.first);
  print_row("nolmserver from the page, chunks kept", rows.kept);
  print_row("\"/file\" from the page", rows.page_route);
  print_row("nolm-asset (this machine) from the page", rows.page_asset);
  print_row("\"/file\" by this program (baseline)", rows.direct);
  print_row("\"/file\" by this program in 4 MiB parts", rows.parts);
  const auto ratio = spread(rows.ratio);
  std::printf("ratio of the first read to the baseline, per round: %.2fx / %.2fx / %.2fx\n",
              ratio[0], ratio[1], ratio[2]);
  const auto page_ratio = spread(rows.page_ratio);
  std::printf("ratio of the first read to \"/file\" from the page: %.2fx / %.2fx / %.2fx\n",
              page_ratio[0], page_ratio[1], page_ratio[2]);
  return 0;
}

}  // namespace
}  // namespace bench

int main() { return bench::run(); }

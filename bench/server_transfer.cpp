// bench-deps: -Wl,--start-group nolm_servers nolm_ssh nolm_machines nolm_runtime nolm_store
// nolm_events -Wl,--end-group bench-programs: nolm nolm-serve
//
// Files from servers and dev-server ports: a 256 MiB file fetched from C
// in 1 MiB ranges through fetch_server_file, beside curl on C's "/file"
// with the same ranges (one curl, one connection); then the same 256 MiB
// served by `python3 -m http.server` on the far side read through B's SSH
// port forward, beside the same read on the far loopback; MB/s of each in
// the same run. C and B are the built nolm-serve; the registry runs in this
// process. It makes B's far side (far_side.h): needs root, unshare, ip and
// sshd.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/form.h"
#include "base/shell_quote.h"
#include "events/event_sink.h"
#include "far_side.h"
#include "server_registry/forwards.h"
#include "server_registry/registry.h"
#include "server_registry/start.h"
#include "server_registry/transfer.h"
#include "store/data_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both the block write_sized repeats and the length of one range, so the file is exactly 256
// blocks and 256 ranges.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kFileSize = 256 * kMiB;
// The same id goes into "servers.json", the wait for a connection and the forward request; they
// must agree for B to be found.
constexpr const char* kB = "b0000001";

// The size must be a whole multiple of kMiB: the unsigned count drops by a full block each time
// and has to land on exactly 0 to end the loop.
void write_sized(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(kMiB, '\0');
  // Gives 0, 131, 11, 142 and so on, repeating after 251 bytes, so the content is not one long run
  // of equal bytes.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  for (std::uint64_t left = size; left > 0; left -= kMiB) out.write(block.data(), kMiB);
}

// False for an id the registry does not know as well as for a server in another state, so it can
// be polled from the start.
bool connected(const std::string& id) {
  auto v = nolm::servers::find_server_view(id);
  return v && v->status == nolm::servers::ServerStatus::Connected;
}

// A failed run answers -1, which rate turns into 0 instead of a speed.
double seconds_of(const std::function<bool()>& run) {
  const auto start = bench::Clock::now();
  if (!run()) return -1;
  return std::chrono::duration<double>(bench::Clock::now() - start).count();
}

// Counts in MB of a million bytes and takes the whole file as moved: 268,435,456 bytes in 2 s give
// 134.2. The byte counts printed beside each rate show whether the whole file really came.
double rate(double seconds) { return seconds > 0 ? kFileSize / 1e6 / seconds : 0; }

// One curl for every range, on one kept connection; the bytes it took.
std::uint64_t curl_ranges(const std::string& url, const std::string& token) {
  std::string command = "curl -s";
  // Both ends of an HTTP range are included, hence the - 1: the first is 0-1048575, the second
  // 1048576-2097151.
  for (std::uint64_t at = 0; at < kFileSize; at += kMiB) {
    // After --next curl starts a fresh set of options for the next URL, so the header and the
    // range are given again for each one.
    if (at) command += " --next -s";
    if (!token.empty()) command += " -H " + nolm::shell_quote("Authorization: Bearer " + token);
    command += " -r " + std::to_string(at) + "-" + std::to_string(at + kMiB - 1) + " " +
               nolm::shell_quote(url);
  }
  // curl writes the bodies one after another to its output, so wc gives the sum over all ranges.
  // If nothing came it prints 0, which the caller takes as failure.
  command += " | wc -c";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  unsigned long long bytes = 0;
  if (std::fscanf(pipe, "%llu", &bytes) != 1) bytes = 0;
  ::pclose(pipe);
  return bytes;
}

// The forwarded and the direct read both go through here and differ only in the port, so the route
// is all that is compared.
std::uint64_t curl_whole(std::uint16_t port) {
  const std::string command =
      "curl -s http://127.0.0.1:" + std::to_string(port) + "/big.bin | wc -c";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  unsigned long long bytes = 0;
  if (std::fscanf(pipe, "%llu", &bytes) != 1) bytes = 0;
  ::pclose(pipe);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // Takes Google Benchmark's own flags out of argc and argv before the next step gets them. No
  // benchmark is registered here; the figures come from seconds_of.
  benchmark::Initialize(&argc, argv);
  if (int failed = bench::enter_loopback_namespace(argc, argv)) return failed;
  nolm::testing::TempDir scratch;
  const fs::path here = scratch / "here";
  const fs::path c_home = scratch / "c";
  fs::create_directories(here);
  fs::create_directories(c_home / "attachments" / "big");
  fs::permissions(here, fs::perms::owner_all);
  ::setenv("NOLM_HOME", here.c_str(), 1);
  ::setenv("NOLM_NO_ANALYTICS", "1", 1);
  nolm::store::forget_data_dir_for_tests();
  const fs::path big = c_home / "attachments" / "big" / "big.bin";
  // The folder has to exist by now, since an ofstream creates none, and the file is complete
  // before C starts.
  write_sized(big, kFileSize);

  auto* far = new bench::FarSide();
  far->make();
  if (!far->failure.empty()) {
    std::fprintf(stderr, "server_transfer: %s\n", far->failure.c_str());
    return 1;
  }
  nolm::testing::Program serve = nolm::testing::start_program(
      "nolm-serve", {},
      nolm::testing::environment_with({{"NOLM_HOME", c_home.string()}, {"HOME", c_home.string()}}),
      scratch / "serve.err");
  if (!serve.wait_for_output("listening on")) {
    std::fprintf(stderr, "server_transfer: C did not start\n");
    return 1;
  }
  // The port is read from what C prints on standard error, so this has to follow the wait for
  // "listening on".
  auto port = nolm::testing::announced_port(serve.stderr_text());
  std::string token = nolm::testing::slurp(c_home / "serve-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  if (!port || token.empty()) {
    std::fprintf(stderr, "server_transfer: no port or token of C\n");
    return 1;
  }
  const std::string c_url = "ws://127.0.0.1:" + std::to_string(*port);
  // B has no URL, only an SSH destination and port, and is in the file before the first registry
  // call below. C is added by command afterwards.
  nolm::testing::write_file(
      here / "servers.json",
      json::array({{{"id", kB},
                    {"name", "B"},
                    {"url", ""},
                    {"ssh", {{"dest", bench::far_login()}, {"port", far->ssh_port}}}}})
          .dump());

  nolm::events::EventSink sink;
  // With an executable path that does not exist, no local server is started to run beside the
  // transfers.
  nolm::testing::run(nolm::servers::keep_local_server(sink, {.executable = "/nonexistent"}));
  auto added = nolm::testing::run(
      nolm::servers::add_server_command(c_url, token, std::string("cee"), std::nullopt));
  if (!added) {
    std::fprintf(stderr, "server_transfer: %s\n", added.error().c_str());
    return 1;
  }
  const std::string c_id = (*added)["id"].get<std::string>();
  // C serves the first half and B carries the forward of the second, so both must be up before any
  // timing starts.
  if (!nolm::testing::eventually([&] { return connected(c_id) && connected(kB); },
                                 std::chrono::seconds(30))) {
    std::fprintf(stderr, "server_transfer: the registry did not connect to C and B\n");
    return 1;
  }

  const std::string path = fs::canonical(big).string();
  std::uint64_t fetched = 0;
  // The ranges go one at a time, as in curl's list. The first failed part ends the run with -1,
  // while fetched keeps the bytes received until then.
  const double ours = seconds_of([&] {
    for (std::uint64_t at = 0; at < kFileSize; at += kMiB) {
      auto part = nolm::testing::run(nolm::servers::fetch_server_file(
          "bytes=" + std::to_string(at) + "-" + std::to_string(at + kMiB - 1), c_id, path));
      if (!part) return false;
      fetched += part->body.size();
    }
    return true;
  });
  // The same port as the WebSocket address, here over plain HTTP; the path is encoded because it
  // travels as a query value.
  const std::string file_url =
      "http://127.0.0.1:" + std::to_string(*port) + "/file?path=" + nolm::form_urlencode(path);
  std::uint64_t curled = 0;
  // The assignment inside the condition keeps the count for the report, while a count of 0 marks
  // the run as failed.
  const double theirs = seconds_of([&] { return (curled = curl_ranges(file_url, token)) > 0; });

  // The dev server on the far side, and B's forward to it.
  const fs::path site = far->scratch / "site";
  fs::create_directories(site);
  write_sized(site / "big.bin", kFileSize);
  auto dev_port = nolm::ssh::free_local_port();
  // Declared outside the if so that the running program lives to the end of main and not just to
  // the closing brace.
  std::optional<nolm::testing::Program> dev;
  if (dev_port) {
    dev.emplace(
        nolm::testing::start_program_at("/usr/bin/python3",
                                        {"-m", "http.server", std::to_string(*dev_port), "--bind",
                                         "127.0.0.1", "--directory", site.string()},
                                        nolm::testing::environment_with({}), scratch / "dev.err"));
  }
  // Without a port the test stops before dereferencing it. The polling is needed because Python
  // takes a moment after its start to listen.
  if (!dev_port || !nolm::testing::eventually([&] { return bench::port_open(*dev_port); },
                                              std::chrono::seconds(30))) {
    std::fprintf(stderr, "server_transfer: the dev server did not listen\n");
    return 1;
  }
  // The answer is the port on this side that leads to dev_port, so the two reads below use *local
  // for the tunnel and *dev_port for the direct way.
  auto local = nolm::testing::run(nolm::servers::forward_dev_port(kB, *dev_port));
  if (!local) {
    std::fprintf(stderr, "server_transfer: %s\n", local.error().c_str());
    return 1;
  }
  std::uint64_t forwarded = 0, direct = 0;
  const double through = seconds_of([&] { return (forwarded = curl_whole(*local)) > 0; });
  const double plain = seconds_of([&] { return (direct = curl_whole(*dev_port)) > 0; });

  std::printf("\n256 MiB in 1 MiB ranges from C (MB/s):\n");
  std::printf("  fetch_server_file     %8.1f  (%llu bytes)\n", rate(ours),
              static_cast<unsigned long long>(fetched));
  std::printf("  curl on /file         %8.1f  (%llu bytes)\n", rate(theirs),
              static_cast<unsigned long long>(curled));
  std::printf("  fetch_server_file reaches %.2fx curl's rate\n", rate(ours) / rate(theirs));
  std::printf("256 MiB from a dev server on B's far side (MB/s):\n");
  std::printf("  through the SSH forward %8.1f  (%llu bytes)\n", rate(through),
              static_cast<unsigned long long>(forwarded));
  std::printf("  on the far loopback     %8.1f  (%llu bytes)\n", rate(plain),
              static_cast<unsigned long long>(direct));
  std::printf("  the forward reaches %.2fx the direct read's rate\n", rate(through) / rate(plain));

  // The registry lets go of its servers first, while the far side that B's link runs through still
  // exists.
  nolm::servers::reset_registry_for_tests();
  delete far;
  return 0;
}

// bench-deps: nolm_headless OpenSSL::SSL OpenSSL::Crypto
// Two figures of the headless layer, each beside its baseline in the same
// run: 1,000 Runtime.evaluate calls through cdp_call (p50, p99) beside the
// same messages written and read on a bare DevTools pipe to another
// Chromium of the same binary; and a 512 MiB verified download from a local
// HTTPS server beside curl and sha256sum of the same body.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "download/verified_download.h"
#include "headless/cdp.h"
#include "headless/settings.h"
#include "headless/tab_ops.h"
#include "headless/tab_records.h"
#include "http/http_client.h"
#include "peers/https_fixture.cpp"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/eventually.h"

namespace bench {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Both values are in microseconds, the unit in which the two timing loops collect their samples.
struct Figures {
  double p50 = 0, p99 = 0;
};

// Takes its own copy, so sorting leaves the caller's samples in call order. Each figure is a plain
// index into the sorted list, without interpolation: 1,000 samples give indexes 500 and 990, so
// ten samples lie at or past the p99 position. The list must hold at least one sample.
Figures percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

constexpr int kCalls = 1000;

Figures through_cdp_call() {
  using namespace nolm::headless;
  std::string session = "0000aaaa-0000-4000-8000-00000000b001";
  auto tab = nolm::runtime::block_on(open_headless_tab(std::nullopt, session, "about:blank"));
  if (!tab) {
    std::fprintf(stderr, "no tab: %s\n", tab.error().c_str());
    std::exit(1);
  }
  // The session id is read from the tab's record, which may not hold one yet when the open
  // returns, hence the polling every 5 ms for up to 20 s.
  std::optional<std::string> cdp_session;
  nolm::testing::eventually(
      [&] {
        auto& table = tab_records();
        // Held for one look at the table only, so whoever fills in the record can take the mutex
        // between polls.
        std::lock_guard lock(table.mutex);
        for (auto& r : table.records)
          if (r.id == *tab) cdp_session = r.cdp_session;
        return cdp_session.has_value();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(5));
  std::vector<double> us;
  for (int i = 0; i < kCalls; ++i) {
    // The clock starts before the parameters are built. The bare pipe loop does the same, so
    // building the JSON counts on both sides.
    auto start = Clock::now();
    json params = {{"expression", "1+1"}, {"returnByValue", true}};
    auto done = nolm::runtime::block_on(cdp_call(session, "Runtime.evaluate", params, cdp_session));
    // A failed call ends the run instead of leaving a sample that measures an error.
    if (!done) std::exit(1);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Comes after the last sample and before main starts the second Chromium for the bare pipe.
  close_session_browser(session);
  return percentiles(us);
}

// One message out, the reply with its id back, on the raw descriptors.
struct BarePipe {
  nolm::platform::DevToolsPipe pipe;
  // Bytes read but not yet consumed. It outlives a call because one read can bring the end of one
  // message and the start of the next.
  std::string buffer;
  json call(int id, const std::string& method, json params, const std::string& session = "") {
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    // An empty session addresses the browser itself, as the Target calls need; otherwise the id
    // routes the message to the attached page.
    if (!session.empty()) message["sessionId"] = session;
    // DevTools messages on a pipe end in a NUL byte. Appending it as a char makes it part of
    // out.size(), so the write below sends it too.
    std::string out = message.dump() + '\0';
    if (::write(pipe.writer.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      std::exit(1);
    for (;;) {
      // Takes every complete message out of the buffer before reading again, since the reply may
      // already be there. With "A", NUL, "B" buffered, A is parsed and erased, and B waits until a
      // later read brings its NUL.
      for (std::size_t end; (end = buffer.find('\0')) != std::string::npos;) {
        auto got = json::parse(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        // Events carry no id and yield -1, which matches none of the positive ids used here, so
        // they are dropped, as are replies to other ids.
        if (got.value("id", -1) == id) return got;
      }
      char chunk[8192];
      ssize_t n = ::read(pipe.reader.get(), chunk, sizeof chunk);
      if (n <= 0) std::exit(1);
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

Figures on_a_bare_pipe(const fs::path& profile) {
  nolm::platform::ChromiumCommand command;
  command.program = nolm::headless::headless_settings().executable;
  // A profile directory of its own, because Chromium does not share one between running instances.
  command.args = {"--user-data-dir=" + profile.string(), "--headless", "--no-sandbox"};
  command.std_err = nolm::runtime::Stdio::null();
  command.die_with_parent = true;
  auto pipe = nolm::platform::spawn_with_pipes(std::move(command));
  if (!pipe) std::exit(1);
  BarePipe bare{std::move(*pipe)};
  auto target = bare.call(1, "Target.createTarget", {{"url", "about:blank"}});
  // With flatten, the page's messages travel on this same pipe marked with a sessionId, not
  // wrapped inside Target messages, so call() can match replies by id alone.
  auto attached = bare.call(2, "Target.attachToTarget",
                            {{"targetId", target["result"]["targetId"]}, {"flatten", true}});
  std::string session = attached["result"]["sessionId"];
  std::vector<double> us;
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    // Ids run from 10 to 1009, clear of the 1 and 2 used for the set-up calls.
    bare.call(10 + i, "Runtime.evaluate", {{"expression", "1+1"}, {"returnByValue", true}},
              session);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return percentiles(us);
}

// Feeds the same piece again and again, so the digest of a 512 MiB body needs only 1 MiB in
// memory.
std::string sha256_hex(const std::string& piece, std::uint64_t copies) {
  nolm::download::Sha256 digest;
  for (std::uint64_t i = 0; i < copies; ++i) digest.update(piece);
  return digest.hex();
}

}  // namespace bench

int main() {
  using namespace bench;
  fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable string.
  std::string pattern = (beside / "nolm-bench-XXXXXX").string();
  fs::path home = ::mkdtemp(pattern.data());
  ::setenv("NOLM_HOME", home.c_str(), 1);
  nolm::store::forget_data_dir_for_tests();

  auto ours = through_cdp_call();
  auto bare = on_a_bare_pipe(home / "bare-profile");
  std::printf(
      "Runtime.evaluate x%d: cdp_call p50 %.0f us, p99 %.0f us; bare pipe p50 %.0f us, "
      "p99 %.0f us (%.2fx, %.2fx)\n",
      kCalls, ours.p50, ours.p99, bare.p50, bare.p99, ours.p50 / bare.p50, ours.p99 / bare.p99);

  std::string piece(1 << 20, '\0');
  // Bytes cycle through 0 to 250: index 1 gives 31, index 8 gives 248, index 9 gives 279 % 251 =
  // 28.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31 % 251);
  const std::uint64_t copies = 512;
  // Worked out before the clock starts, so this extra hashing is not charged to the download.
  std::string digest = sha256_hex(piece, copies);
  nolm::peers::HttpsFixture fixture(home);
  fixture.answer("GET", "/big", {.status = 200, .body = piece, .repeat = copies, .chunk = 1 << 18});
  nolm::http::set_extra_ca_file(fixture.certificate().native());
  auto start = Clock::now();
  auto done = nolm::runtime::block_on(nolm::download::download_verified_file(
      fixture.url() + "/big", home / "big.part", digest, piece.size() * copies, nullptr, nullptr));
  double verified = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().full().c_str());
    return 1;
  }
  start = Clock::now();
  // sh assigns the arguments after the script to $0, $1 and $2: certificate, output file, URL.
  // Paths thus never become part of the script text, and && skips the hashing when curl fails.
  auto curl = nolm::runtime::run_capture(
      {"sh", "-c", "curl -s --cacert \"$0\" -o \"$1\" \"$2\" && sha256sum \"$1\"",
       fixture.certificate().string(), (home / "curl.out").string(), fixture.url() + "/big"},
      nolm::runtime::Environment::current());
  double baseline = std::chrono::duration<double>(Clock::now() - start).count();
  // sha256sum prints 64 hex digits before the file name. Comparing them proves that curl fetched
  // the same body, so the two times cover equal work.
  if (!curl || curl->stdout_text.substr(0, 64) != digest) return 1;
  std::printf("512 MiB download: verified %.2f s, curl + sha256sum %.2f s (%.2fx)\n", verified,
              baseline, verified / baseline);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}

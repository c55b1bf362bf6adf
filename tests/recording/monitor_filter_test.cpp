// Which audio devices dictation may record from: the monitor rule, and the
// sources of a private PulseAudio daemon that the test runs with a null
// sink (whose monitor must stay out) and a null source.
#include <gtest/gtest.h>

#include <filesystem>

#include "recording/input_devices.h"
#include "recording/pulse_sources.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::recording {
namespace {

namespace fs = std::filesystem;

TEST(MonitorDevices, OnlyAnIdentifierEndingInDotMonitor) {
  struct Case {
    // The suffix has to match exactly, with its dot and in lower case. A bare "monitor" fails,
    // ".monitor" alone passes, and a device without an identifier is not a monitor.
    std::optional<std::string> id;
    bool monitor;
  } cases[] = {
      {"PulseAudio:alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", true},
      {".monitor", true},
      {"PulseAudio:speakers.Monitor", false},
      {"PulseAudio:speakers.MONITOR", false},
      {"PulseAudio:speakersmonitor", false},
      {"PulseAudio:speakers.monitor.2", false},
      {"PulseAudio:.monitor-of-speakers", false},
      {"monitor", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Name and recording ability are the same in each row, which leaves the identifier as the only
    // thing that can decide.
    EXPECT_EQ(is_monitor_device(HostDevice{.can_record = true, .id = c.id, .name = "n"}), c.monitor)
        << c.id.value_or("(none)");
  }
}

TEST(PulseSources, AMonitorOfASinkIsLeftOutAndASourceIsListed) {
  nolm::testing::TempDir scratch;
  // The daemon gets its own runtime and home folders, which keeps it apart from a PulseAudio the
  // user may be running.
  fs::create_directories(scratch / "run");
  fs::create_directories(scratch / "home");
  const fs::path socket = scratch / "native";
  // The -n option skips the default startup script, so only the modules given with -L are loaded.
  // That leaves exactly two sources: the sink's monitor and the null source.
  nolm::testing::Program daemon = nolm::testing::start_program_at(
      "/usr/bin/pulseaudio",
      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
       "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1", "-L",
       "module-null-sink sink_name=nolm_sink sink_properties=device.description=Speakers", "-L",
       "module-null-source source_name=nolm_source description=Desk_Mic"},
      nolm::testing::environment_with(
          {{"XDG_RUNTIME_DIR", (scratch / "run").string()}, {"HOME", (scratch / "home").string()}}),
      scratch / "pulse.log", true);
  // The daemon needs a moment to load its modules, and a client that connects before the socket
  // exists would fail.
  ASSERT_TRUE(nolm::testing::eventually([&] { return fs::exists(socket); }))
      << daemon.stderr_text();
  nolm::testing::ScopedEnv server("PULSE_SERVER", ("unix:" + socket.string()).c_str());
  auto devices = pulse_input_devices();
  ASSERT_TRUE(devices) << devices.error() << "\n" << daemon.stderr_text();
  std::vector<std::string> ids;
  for (const auto& d : *devices) ids.push_back(d.id.value_or(""));
  // The monitor is still present in this raw list. Leaving it out is the work of next_input_device
  // below.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"PulseAudio:nolm_sink.monitor", "PulseAudio:nolm_source"}));
  // The position carries over from call to call, so the loop walks the list once and ends when no
  // device is left.
  size_t position = 0;
  std::vector<std::string> listed;
  while (auto device = next_input_device(*devices, position, std::nullopt))
    listed.push_back(device->name);
  // Devices are listed by their description, not by the source name nolm_source.
  EXPECT_EQ(listed, std::vector<std::string>{"Desk_Mic"});

  // No server there: said so, nothing started.
  nolm::testing::ScopedEnv gone("PULSE_SERVER", ("unix:" + (scratch / "none").string()).c_str());
  auto unreachable = pulse_input_devices();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("could not reach PulseAudio: "))
      << unreachable.error();
}

}  // namespace
}  // namespace nolm::recording

// nolm-devaze: the overlay. Reads its flags, starts the link thread (and,
// with "--child", the reader of its parent's lines) and runs the UI thread.
#include <unistd.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "main/app_qt.h"
#include "main/flags.h"
#include "orb/orb.h"
#include "server/link_qt.h"
#include "sound/sounds.h"
#include "win/hooks.h"
#include "win/windows_qt.h"

using namespace nolm::devaze;

namespace {

int stop(const std::string& message) {
  nolm::log_line(message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  install_log_sink();
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagsOutcome outcome = read_flags(args);
  if (std::holds_alternative<flags::Help>(outcome)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::holds_alternative<flags::Version>(outcome)) {
    // The overlay's own version, apart from the main program's.
    std::fputs("nolm-devaze 0.1.0\n", stdout);
    return 0;
  }
  if (auto* png = std::get_if<flags::OrbPng>(&outcome)) {
    auto done = export_orb_samples(png->folder);
    return done ? 0 : stop("orb frames written: " + done.error());
  }
  if (auto* csv = std::get_if<flags::OrbCsv>(&outcome)) {
    auto done = export_orb_csv(csv->levels, csv->size, csv->scale, csv->folder);
    return done ? 0 : stop("orb frames written: " + done.error());
  }
  if (auto* bad = std::get_if<flags::Stop>(&outcome)) return stop(bad->message);
  const bool child = std::get<flags::Run>(outcome).child;

  // Without an X display (Wayland alone, or none) the windows go nowhere
  // but the link and the parent's lines still run.
  const char* display = std::getenv("DISPLAY");
  if ((!display || !*display) && !std::getenv("QT_QPA_PLATFORM"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The windows' application id (WM_CLASS).
  QCoreApplication::setApplicationName("nolm-devaze");
  // Before any thread: Qt's event loops (the link's among them) need the
  // application object to exist.
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName("nolm-devaze");
  // The pill and the panel close and open again; none open is normal.
  app.setQuitOnLastWindowClosed(false);

  auto channel = std::make_shared<EventChannel>();
  if (child) {
    std::thread([sender = channel] { read_parent_lines(STDIN_FILENO, *sender); }).detach();
  }
  Timings timings;
  std::weak_ptr<EventChannel> events = channel;
  LinkHandle link = spawn_devaze_server(
      [events](AppEvent event) {
        if (auto c = events.lock()) c->push(msg::App{std::move(event)});
      },
      timings);

  Devaze& model = new_devaze(link, channel, timings);
  SoundPlayer sounds;
  DevazeWindows windows(model, [&sounds](Sound cue) { sounds.play(cue); });
  auto post = [events](DevazeMsg message) {
    if (auto c = events.lock()) c->push(std::move(message));
  };
  auto taps = spawn_taps_thread({[post] { post(msg::Tap{}); }, [post] { post(msg::CaptureKey{}); },
                                 [post](bool held) { post(msg::ShiftAlone{held}); }},
                                model.prompt_keys);
  if (!taps) return stop(taps.error());
  return app.exec();
}

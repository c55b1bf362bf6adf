// The browser pane's commands over the embedded browser: each reads its
// arguments and hands them to the embedded browser's own bodies.
#include <optional>
#include <string>
#include <vector>

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cef/automation.h"
#include "cef/embedded.h"
#include "cef/main_thread.h"
#include "cef/pane_commands.h"
#include "cef/runtime_status.h"
#include "commands/desktop/bodies.h"
#include "commands/desktop/pin.h"

namespace nolm::commands::desktop {

namespace {

// Gives a pane call with no value of its own the table's reply form: null when it worked, the
// error text as a JSON string when not.
Reply answer(Result<> done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

// The table leaves an optional argument out when it is absent or null, so contains must come
// first: reading a missing key of a const json object with [] is undefined. Required keys were put
// there by the table, which is why the bodies below read them without asking.
std::optional<std::int32_t> optional_tab(const json& args) {
  if (!args.contains("tab") || args["tab"].is_null()) return std::nullopt;
  return args["tab"].get<std::int32_t>();
}

}  // namespace

Reply browser_layout(const json& args) {
  // The new layout stays stored whether or not the re-layout can be posted.
  cef::set_pane_layout(cef::PaneLayout{
      args["sessionId"].get<std::string>(), args["x"].get<double>(), args["y"].get<double>(),
      args["width"].get<double>(), args["height"].get<double>(), args["visible"].get<bool>()});
  // Comes after the store, so that the re-layout works with the new rectangle. Its failure is the
  // one failure this command can answer.
  return answer(cef::refresh_browser_layout());
}

Reply browser_pins(const json& args) {
  // Each pin has already been read as a typed record by the table, so get can't meet a missing or
  // mistyped member here. An empty list is handed on like any other.
  std::vector<cef::PanePlacement> pins;
  for (const auto& pin : args["pins"]) {
    pins.push_back({pin["tab"].get<std::int32_t>(), pin["x"].get<double>(), pin["y"].get<double>(),
                    pin["width"].get<double>(), pin["height"].get<double>()});
  }
  cef::set_pinned_panes(std::move(pins));
  return answer(cef::refresh_browser_layout());
}

Reply browser_nav(const json& args) {
  // A missing tab goes on as nullopt, and the choice of tab is left to the pane code.
  return answer(cef::pane_nav(args["sessionId"].get<std::string>(),
                              args["action"].get<std::string>(), optional_tab(args)));
}

Reply browser_open(const json& args) {
  return answer(cef::pane_open(args["sessionId"].get<std::string>(), args["url"].get<std::string>(),
                               args["newTab"].get<bool>(), optional_tab(args)));
}

Reply browser_close(const json& args) {
  return answer(
      cef::pane_close(args["sessionId"].get<std::string>(), args["id"].get<std::int32_t>()));
}

Reply browser_activate(const json& args) {
  return answer(
      cef::pane_activate(args["sessionId"].get<std::string>(), args["id"].get<std::int32_t>()));
}

Reply browser_devtools(const json& args) {
  return answer(cef::pane_devtools(args["sessionId"].get<std::string>(), optional_tab(args)));
}

Reply browser_pick(const json& args) {
  return answer(cef::pane_pick(args["sessionId"].get<std::string>(), args["start"].get<bool>()));
}

// Moves, tab lists and histories already come back as a reply, so they pass through without
// answer.
Reply browser_move(const json& args) {
  return cef::pane_move(args["sessionId"].get<std::string>(), args["id"].get<std::int32_t>(),
                        args["to"].get<std::uint64_t>());
}

Reply browser_tabs(const json& args) {
  return cef::pane_tabs(args["sessionId"].get<std::string>());
}

Reply browser_history(const json& args) {
  return cef::pane_history(args["sessionId"].get<std::string>());
}

// The shot number is copied into the posted task, because the task may run after args is gone.
Reply browser_shutter_ready(const json& args) {
  // Raised on the main thread, after the pane's earlier commands; a refused
  // post leaves the screenshot to its own time limit.
  const auto shot = args["shot"].get<std::uint64_t>();
  (void)cef::post_to_main_thread([shot] { cef::pane_shutter_ready(shot); });
  // Null is answered even when the post was refused, so the page can't tell the two apart.
  return json();
}

// Lets code outside the pane read the shutter's counter without including the embedded browser's
// headers.
std::uint64_t shutter_count() { return cef::ready_shot(); }

Reply chromium_status(const json&) { return cef::chromium_status_command(); }
Reply chromium_download(const json&) { return cef::chromium_download_command(); }

namespace {

// One snapshot at a time, each waiting 300 ms at most; an agent's shot in
// flight is not waited for.
std::timed_mutex& snapshot_lock() {
  static auto* lock = new std::timed_mutex();
  return *lock;
}

// Pictures the visible part of a tab and answers it as a data URL. The page's own script gives the
// width and height, the layout metrics give the scroll position, and the two together make the
// clip for the capture.
asio::awaitable<Result<std::string>> capture_tab(std::int32_t tab) {
  auto& automation = cef::automation();
  json measure = json::object();
  measure["expression"] = std::string("({ w: innerWidth, h: innerHeight })");
  // Has the object itself sent back, not a handle to it, so w and h can be read from the answer.
  measure["returnByValue"] = true;
  measure["awaitPromise"] = true;
  // Asked together: each answer is a trip through a loaded Chromium, and
  // the pane holds an agent's shot until the picture is up.
  using namespace asio::experimental::awaitable_operators;
  // Kept as an awaitable, not awaited here, so that the && below can run it side by side with the
  // metrics request.
  auto measuring =
      automation.devtools_send(tab, std::string("Runtime.evaluate"), std::move(measure));
  auto reading =
      automation.devtools_send(tab, std::string("Page.getLayoutMetrics"), json::object());
  // Both requests report failure as a value and not by throwing, so each result is looked at in
  // turn below.
  auto [measured, metrics] = co_await (std::move(measuring) && std::move(reading));
  if (!measured) co_return std::unexpected(measured.error());
  // A script that throws is still a successful DevTools call; the error sits in exceptionDetails.
  // The exception's description is taken first, then the details' text, then a fixed text.
  if (measured->contains("exceptionDetails")) {
    const json& details = (*measured)["exceptionDetails"];
    const json exception = details.value("exception", json());
    const json description = exception.is_object() && exception.contains("description")
                                 ? exception["description"]
                                 : json();
    if (exception.is_object() && exception.contains("description"))
      co_return std::unexpected(description.is_string() ? description.get<std::string>()
                                                        : std::string("the script threw"));
    if (details.value("text", json()).is_string())
      co_return std::unexpected(details["text"].get<std::string>());
    co_return std::unexpected(std::string("the script threw"));
  }
  const json result = measured->value("result", json());
  const json size = result.is_object() && result.contains("value") ? result["value"] : json();
  // Looked at after the script's answer, so when both requests failed the script's error is the
  // one reported.
  if (!metrics) co_return std::unexpected(metrics.error());
  const json viewport = metrics->value("cssVisualViewport", json());
  // Answers null for a missing member or a value that isn't an object, so an odd answer can't
  // throw here. The null then goes into the clip.
  auto member = [](const json& v, const char* key) {
    return v.is_object() && v.contains(key) ? v[key] : json();
  };
  // The clip counts in CSS pixels from the top of the page, not of the window. In a 1280 by 720
  // view scrolled down 400, it is x 0, y 400, width 1280, height 720.
  json clip = json::object();
  clip["x"] = member(viewport, "pageX");
  clip["y"] = member(viewport, "pageY");
  clip["width"] = member(size, "w");
  clip["height"] = member(size, "h");
  clip["scale"] = 1;
  json capture = json::object();
  capture["format"] = std::string("jpeg");
  capture["quality"] = 60;
  capture["optimizeForSpeed"] = true;
  capture["clip"] = std::move(clip);
  auto shot_or = co_await automation.devtools_send(tab, std::string("Page.captureScreenshot"),
                                                   std::move(capture));
  // A failed capture leaves the coroutine here with its error.
  auto shot = CO_TRY(std::move(shot_or));
  if (!shot.value("data", json()).is_string())
    co_return std::unexpected(std::string("no image came back"));
  // The data is already base64, so the prefix alone makes it a URL the page can show; it must name
  // the same format as the request above.
  co_return "data:image/jpeg;base64," + shot["data"].get<std::string>();
}

}  // namespace

// Finds the browser to picture, has capture_tab do the work and answers the data URL. The
// screenshot turn is a local, so it lives until the coroutine ends and covers the whole capture.
asio::awaitable<Reply> browser_snapshot(json args) {
  auto turn = cef::take_screenshot_turn();
  if (!turn) co_return std::unexpected(json(turn.error()));
  std::unique_lock<std::timed_mutex> held(snapshot_lock(), std::defer_lock);
  if (!cef::shooting() && !held.try_lock_for(std::chrono::milliseconds(300)))
    co_return std::unexpected(json("a screenshot is in progress"));
  std::optional<std::int32_t> browser;
  const std::string session = args["sessionId"].get<std::string>();
  // A named tab must belong to the calling session. If it belongs to another, the command fails
  // and does not fall back to the session's own browser, which is asked for only when no tab was
  // named.
  if (auto tab = optional_tab(args)) {
    if (cef::browser_session_for(*tab) == session) browser = tab;
  } else {
    browser = cef::browser_for_session(session);
  }
  if (!browser) co_return std::unexpected(json("no tab is open"));
  auto picture = co_await capture_tab(*browser);
  if (!picture) co_return std::unexpected(json(picture.error()));
  co_return json(*picture);
}

asio::awaitable<Reply> chromium_remove(json) {
  auto removed = cef::remove_chromium_runtime();
  if (!removed) co_return std::unexpected(json(removed.error()));
  co_return json();
}

}  // namespace nolm::commands::desktop

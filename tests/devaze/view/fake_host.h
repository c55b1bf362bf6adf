#pragma once
// What the overlay's program runs meet in the tests: the desktop app's host
// connection played by the test, the display's windows and pixels, the
// user's own window and the loudest sample the null sink heard.
#include <QKeyEvent>
#include <QTest>
#include <QWebSocket>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "win/x11.h"
// Xlib's macros last: Qt's headers refuse to follow them.
#include <X11/Xutil.h>

namespace nolm::devaze::testing_e2e {

using nlohmann::json;

inline bool wait_for(const std::function<bool()>& done, int ms = 60000) {
  return QTest::qWaitFor(done, ms);
}

// The desktop app: a host connection that answers selected_session with
// `selected` and show_session with null, noting each call; it also sends
// the test's own commands. `script`, when set, answers a call first: the
// reply's members ({"ok": …} or {"err": …}), or none to hold the call
// until the test replies to it.
struct FakeHost {
  QWebSocket socket;
  std::string selected;
  std::vector<json> calls;
  std::function<std::optional<json>(const json& call)> script;
  std::vector<json> held;
  std::map<int, json> answers;
  json permission;  // the last permission request pushed
  bool ready = false;
  FakeHost(uint16_t port, const std::string& token) {
    QObject::connect(&socket, &QWebSocket::connected, [this, token] {
      json hello = {{"v", 1}, {"token", token}, {"host", {{"browser", false}}}};
      socket.sendTextMessage(QString::fromStdString(hello.dump()));
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      json frame = json::parse(text.toStdString(), nullptr, false);
      if (frame.is_discarded()) return;
      if (frame.contains("identity")) ready = true;
      if (frame.contains("call")) {
        calls.push_back(frame);
        if (script) {
          auto scripted = script(frame);
          if (!scripted) {
            held.push_back(frame);
          } else {
            reply_to(frame, *scripted);
          }
        } else {
          json reply = {{"reply", frame["call"]}, {"ok", nullptr}};
          if (frame["cmd"] == "selected_session") reply["ok"] = selected;
          socket.sendTextMessage(QString::fromStdString(reply.dump()));
        }
      }
      if (frame.value("event", "") == "agent_event" &&
          frame["payload"].value("payload", json::object()).value("type", "") ==
              "permission_requested")
        permission = frame["payload"]["payload"];
      if (frame.value("event", "") == "live_state")
        for (const auto& ask : frame["payload"].value("asks", json::array()))
          if (ask.value("payload", json::object()).value("type", "") == "permission_requested")
            permission = ask["payload"];
      if (frame.contains("id") && frame["id"].is_number_integer())
        answers[frame["id"].get<int>()] = frame;
    });
    socket.open(QUrl(QString("ws://127.0.0.1:%1/").arg(port)));
  }
  void reply_to(const json& call, json members) {
    members["reply"] = call["call"];
    socket.sendTextMessage(QString::fromStdString(members.dump()));
  }
  // The oldest held call of that command, taken.
  std::optional<json> take_held(const std::string& cmd) {
    for (auto it = held.begin(); it != held.end(); ++it) {
      if ((*it)["cmd"] != cmd) continue;
      json c = *it;
      held.erase(it);
      return c;
    }
    return std::nullopt;
  }
  int asked(const std::string& cmd) const {
    return int(
        std::count_if(calls.begin(), calls.end(), [&](const json& c) { return c["cmd"] == cmd; }));
  }
  std::optional<json> request(int id, const std::string& cmd, json args) {
    socket.sendTextMessage(
        QString::fromStdString(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    if (!wait_for([&] { return answers.count(id) > 0; })) return std::nullopt;
    return answers[id];
  }
};

struct XWindows {
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ~XWindows() {
    if (d) XCloseDisplay(d);
  }
  // The mapped top-level windows of the overlay, by WM_CLASS.
  std::vector<Window> overlay_windows() {
    std::vector<Window> out;
    Window root = DefaultRootWindow(d), r, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
      XClassHint hint{};
      if (!XGetClassHint(d, kids[i], &hint)) continue;
      if (std::string(hint.res_name) == "nolm-devaze") out.push_back(kids[i]);
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (kids) XFree(kids);
    return out;
  }
  QRect geometry(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    return QRect(a.x, a.y, a.width, a.height);
  }
  // The pixels of a screen region near a colour.
  int count_colour(QRect r, int red, int green, int blue) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), r.x(), r.y(), unsigned(r.width()),
                              unsigned(r.height()), AllPlanes, ZPixmap);
    if (!image) return 0;
    int n = 0;
    for (int y = 0; y < r.height(); ++y)
      for (int x = 0; x < r.width(); ++x) {
        unsigned long p = XGetPixel(image, x, y);
        if (std::abs(int((p >> 16) & 0xFF) - red) < 16 &&
            std::abs(int((p >> 8) & 0xFF) - green) < 16 && std::abs(int(p & 0xFF) - blue) < 16)
          ++n;
      }
    XDestroyImage(image);
    return n;
  }
  std::optional<QRect> overlay_window(int width) {
    for (Window w : overlay_windows()) {
      QRect g = geometry(w);
      if (width == 0 ? g.width() != 544 : g.width() == width) return g;
    }
    return std::nullopt;
  }
};

struct UserWindow : QWidget {
  std::vector<int> keys;
  UserWindow() {
    setGeometry(200, 400, 200, 150);
    setFocusPolicy(Qt::StrongFocus);
  }
  void keyPressEvent(QKeyEvent* e) override { keys.push_back(e->key()); }
};

inline int loudest(const std::filesystem::path& raw, std::uintmax_t from = 0) {
  std::ifstream in(raw, std::ios::binary);
  in.seekg(std::streamoff(from & ~std::uintmax_t(1)));
  int top = 0;
  int16_t s;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) top = std::max(top, std::abs(int(s)));
  return top;
}

}  // namespace nolm::devaze::testing_e2e

/*
 * Draws bot faces by running a JavaScript generator in a QJSEngine and keeping the resulting
 * images for each thread. bot_face_image asks a FaceCache for the picture; on a miss the cache
 * calls FaceGenerator::face_svg, which builds a botFace call, has evaluate create the engine and
 * load the script if needed, then runs the call under a Watchdog. Failures travel back as
 * std::unexpected text until FaceCache::draw, which logs a line and stores a null image, so the
 * element code only has to cope with a missing picture.
 */
#include "bots/faces_qt.h"

#include <QFile>
#include <QJSEngine>
#include <QJSValue>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "icons/icons.h"
#include "view/image_qt.h"

// The script's resource lives in a static library: registered on first use.
static void init_face_resource() { Q_INIT_RESOURCE(faces); }

namespace nolm::devaze {

namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Interrupts the engine when an evaluation outlives its limit.
class Watchdog {
 public:
  Watchdog(QJSEngine& engine, std::chrono::milliseconds limit)
      : thread_([this, &engine, limit] {
          std::unique_lock lock(mutex_);
          // The wait returns false only when the limit passes with done_ still unset. Interrupting
          // and setting fired_ happen under the same mutex, so once finish() has returned the
          // thread can no longer interrupt and the answer of fired() is final.
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            engine.setInterrupted(true);
            fired_ = true;
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false, fired_ = false;
  // Declared last so that the mutex, the condition variable and both flags exist before the thread
  // that uses them starts.
  std::thread thread_;
};

}  // namespace

std::string avatar_json(const Avatar& avatar) {
  std::string text = "{\"shape\":" + nlohmann::json(avatar.shape).dump() + ",\"hue\":";
  if (!std::isfinite(avatar.hue)) return text + "null}";
  return text + nlohmann::json(avatar.hue).dump() + "}";
}

std::string face_script() {
  // The static initialiser registers the resource once, on the first call, before the file is
  // opened. The helper sits outside the namespace because Q_INIT_RESOURCE must not be used inside
  // one.
  static const bool registered = (init_face_resource(), true);
  (void)registered;
  QFile file(QStringLiteral(":/devaze/face.js"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), size_t(bytes.size()));
}

FaceGenerator::FaceGenerator(std::string script, std::chrono::milliseconds limit)
    : script_(std::move(script)), limit_(limit) {}

// Defined here because the header only forward-declares QJSEngine, and unique_ptr needs the
// complete type to delete it.
FaceGenerator::~FaceGenerator() = default;

void FaceGenerator::reset() { engine_.reset(); }

std::expected<std::string, std::string> FaceGenerator::run(const std::string& code,
                                                           bool want_string) {
  QJSValue result;
  bool interrupted = false;
  {
    Watchdog watchdog(*engine_, limit_);
    result = engine_->evaluate(q("\"use strict\";\n" + code));
    watchdog.finish();
    interrupted = watchdog.fired();
  }
  if (interrupted) {
    // The flag stays set until cleared and would stop later evaluations too. The Watchdog's thread
    // is already joined here, so it cannot set the flag again.
    engine_->setInterrupted(false);
    return std::unexpected("the face script ran past its time limit");
  }
  if (result.isError()) {
    return std::unexpected("the face script failed: " + result.toString().toStdString());
  }
  // Without this check a script returning undefined would pass as the text "undefined".
  if (want_string && !result.isString()) return std::unexpected("the face script gave no text");
  return result.toString().toStdString();
}

std::expected<std::string, std::string> FaceGenerator::evaluate(const std::string& expression) {
  if (!engine_) {
    if (script_.empty()) return std::unexpected("the face script is missing");
    engine_ = std::make_unique<QJSEngine>();
    auto loaded = run(script_, false);
    if (!loaded) {
      // Dropping the half-loaded engine keeps ready() false and makes the next call load the
      // script afresh.
      engine_.reset();
      return loaded;
    }
  }
  return run(expression, false);
}

std::expected<std::string, std::string> FaceGenerator::face_svg(const std::string& seed,
                                                                const std::optional<Avatar>& avatar,
                                                                uint32_t pixel_size) {
  // JSON text doubles as a JavaScript literal, so quotes in the seed arrive escaped; invalid UTF-8
  // in it is replaced instead of throwing.
  std::string call =
      "botFace(" +
      nlohmann::json(seed).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ", " +
      (avatar ? avatar_json(*avatar) : "null") + ", " + std::to_string(pixel_size) + ")";
  // A trivial expression forces the engine and script to load, since run() dereferences engine_
  // unchecked.
  auto ready = evaluate("0");
  if (!ready) return ready;
  return run(call, true);
}

FaceCache::FaceCache(std::unique_ptr<FaceGenerator> generator, Log log)
    : generator_(std::move(generator)), log_(std::move(log)) {
  if (!log_) {
    log_ = [](const std::string& line) {
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    };
  }
}

std::shared_ptr<const view::Image> FaceCache::draw(const std::string& seed,
                                                   const std::optional<Avatar>& avatar,
                                                   uint32_t pixel_size) {
  // The avatar is keyed by its JSON text, so hues that are not finite share one entry and no NaN
  // takes part in the map's ordering.
  auto key = std::make_tuple(seed, avatar ? avatar_json(*avatar) : std::string("null"), pixel_size);
  auto found = faces_.find(key);
  if (found != faces_.end()) return found->second;
  std::shared_ptr<const view::Image> face;
  if (auto svg = generator_->face_svg(seed, avatar, pixel_size)) {
    face = view::Image::svg(std::move(*svg));
  } else {
    log_("[devaze] could not draw a face for " + seed + "\n");
  }
  return faces_.emplace(std::move(key), std::move(face)).first->second;
}

FaceCache& thread_faces() {
  static thread_local FaceCache faces;
  return faces;
}

view::Element bot_face_image(const std::string& seed, const std::optional<Avatar>& avatar,
                             float size, float screen_scale, FaceCache& faces) {
  // For a size of 50 the face is 59 points wide, overhanging the box by 4.5 on each side while the
  // box itself stays 50.
  float face = 1.18f * size;
  view::Element box = view::div().flex_none().size(size, size).items_center();
  box.style.justify = view::Justify::Center;
  auto image = faces.draw(seed, avatar, device_pixels(face, screen_scale));
  if (!image) return box;
  view::Element img = view::div().flex_none().size(face, face);
  img.image = std::move(image);
  box.children.push_back(std::move(img));
  return box;
}

}  // namespace nolm::devaze

#pragma once
// Bot faces: the face-generator script (a Qt resource) run by QJSEngine,
// one engine per UI thread, and the per-thread cache of the SVG images it
// draws. A face that fails is remembered as faceless, with one line on
// standard error per key.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "server/records.h"
#include "view/element.h"

class QJSEngine;

namespace nolm::devaze {

// The avatar's compact JSON: {"shape":…,"hue":…}, a hue that is not finite
// as null.
std::string avatar_json(const Avatar& avatar);

// The generator's text as the program carries it.
std::string face_script();

class FaceGenerator {
 public:
  // An evaluation running past `limit` is interrupted and fails, so a
  // script that loops cannot freeze the overlay.
  explicit FaceGenerator(std::string script = face_script(),
                         std::chrono::milliseconds limit = std::chrono::seconds(1));
  ~FaceGenerator();
  FaceGenerator(const FaceGenerator&) = delete;
  FaceGenerator& operator=(const FaceGenerator&) = delete;

  std::expected<std::string, std::string> face_svg(const std::string& seed,
                                                   const std::optional<Avatar>& avatar,
                                                   uint32_t pixel_size);
  // Any expression in the generator's context, as strict global code; the
  // result as a string. Tests read the script's own values with it.
  std::expected<std::string, std::string> evaluate(const std::string& expression);
  // The engine is made, and the script evaluated, on the first call.
  bool ready() const { return engine_ != nullptr; }
  void reset();

 private:
  std::expected<std::string, std::string> run(const std::string& code, bool want_string);
  std::string script_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<QJSEngine> engine_;
};

class FaceCache {
 public:
  using Log = std::function<void(const std::string& line)>;
  explicit FaceCache(std::unique_ptr<FaceGenerator> generator = std::make_unique<FaceGenerator>(),
                     Log log = {});

  // The face for (seed, avatar, pixel size); none when making it failed.
  std::shared_ptr<const view::Image> draw(const std::string& seed,
                                          const std::optional<Avatar>& avatar, uint32_t pixel_size);
  size_t size() const { return faces_.size(); }
  FaceGenerator& generator() { return *generator_; }

 private:
  std::unique_ptr<FaceGenerator> generator_;
  Log log_;
  std::map<std::tuple<std::string, std::string, uint32_t>, std::shared_ptr<const view::Image>>
      faces_;
};

// The UI thread's cache.
FaceCache& thread_faces();

// A box of size × size points holding the face at 1.18 times that size,
// centred (empty when there is no face).
view::Element bot_face_image(const std::string& seed, const std::optional<Avatar>& avatar,
                             float size, float screen_scale, FaceCache& faces = thread_faces());

}  // namespace nolm::devaze

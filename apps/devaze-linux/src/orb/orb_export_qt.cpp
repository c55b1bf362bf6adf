// The orb's frames written as RGB PNGs (the orb over black): the sample
// frames of "--orb-png" and one frame per line of "--orb-csv".
#include <QImage>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/os_error.h"
#include "base/unicode.h"
#include "orb/orb.h"
#include "orb/orb_draw.h"

namespace nolm::devaze {

namespace fs = std::filesystem;

namespace {

// A folder that already exists is no error.
std::expected<void, std::string> make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("could not create " + dir.string() + ": " + ec.message());
  return {};
}

std::expected<void, std::string> write_png(const fs::path& path, const OrbFrame& frame,
                                           uint32_t n) {
  const std::vector<uint8_t> rgb = bgra_to_rgb(draw_orb(frame, n));
  // QImage borrows the buffer, so rgb must outlive it. The row length is passed because the rows
  // are packed, while QImage otherwise assumes rows padded to 4 bytes: 5 pixels take 15 bytes
  // here, not 16.
  QImage image(rgb.data(), int(n), int(n), int(n) * 3, QImage::Format_RGB888);
  if (!image.save(QString::fromStdString(path.string()), "PNG"))
    return std::unexpected("could not write " + path.string());
  return {};
}

// A field that is not a number counts as 0 and does not stop the export.
float number_or_zero(std::string_view field) { return decimal_float(field).value_or(0); }

// The pieces are views into the text, which must outlive them. There is at least one piece, even
// for an empty text, and separators side by side give empty ones: "a,,b" gives three.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t next = text.find(at, from);
    out.push_back(text.substr(from, next == std::string_view::npos ? next : next - from));
    if (next == std::string_view::npos) return out;
    from = next + 1;
  }
}

// Drops the fraction, so 80.9 gives 80. Zero, negative and NaN sizes give 0, and huge ones stop at
// the maximum, since converting a float out of range is undefined.
uint32_t whole_points(float size) {
  if (!(size > 0)) return 0;
  if (size >= 4294967295.0f) return UINT32_MAX;
  return uint32_t(size);
}

}  // namespace

std::expected<void, std::string> write_orb_frame(const fs::path& dir, const std::string& name,
                                                 const OrbFrame& frame) {
  // Doubled in 64 bits so that a huge size cannot wrap below the limit. Size 24 gives 48 pixels;
  // 16383 is the largest whole size that passes.
  const uint64_t n = uint64_t(whole_points(frame.size)) * 2;
  if (n > kOrbMaxPixels)
    return std::unexpected("a frame of " + std::to_string(n) + " pixels is larger than 32767");
  return write_png(dir / (name + ".png"), frame, uint32_t(n));
}

std::expected<void, std::string> export_orb_samples(const fs::path& folder) {
  if (auto made = make_folder(folder); !made) return made;
  for (float size : {80.0f, 24.0f}) {
    const std::string s = std::to_string(int(size));
    struct Sample {
      std::string name;
      OrbFrame frame;
    } samples[] = {
        {"orb" + s + "-rest", {size, 0, 0, 0, 0, 0, 0, 0}},
        {"orb" + s + "-rec-000", {size, 2, 0, 0, 1, 0, 0, 0}},
        {"orb" + s + "-rec-030", {size, 2, 0.3f, 0.3f, 1, 0, 0, 0}},
        {"orb" + s + "-rec-060", {size, 2, 0.6f, 0.6f, 1, 0, 0, 0}},
        {"orb" + s + "-rec-100", {size, 2, 1, 1, 1, 0, 0, 0}},
        {"orb" + s + "-transcribing", {size, 3, 0, 0, 0, 1, 1.2f, 1}},
    };
    for (const Sample& sample : samples) {
      // The first failure ends the export; frames already written stay in the folder.
      if (auto written = write_orb_frame(folder, sample.name, sample.frame); !written)
        return written;
    }
  }
  return {};
}

std::expected<void, std::string> export_orb_csv(const fs::path& levels, float size, uint32_t scale,
                                                const fs::path& folder) {
  if (auto made = make_folder(folder); !made) return made;
  std::ifstream in(levels, std::ios::binary);
  std::stringstream text;
  if (!in || !(text << in.rdbuf()))
    return std::unexpected("could not read " + levels.string() + ": " + os_error_text(errno));
  // The lines, header and fields below are all views into this string, so it must stay alive and
  // unchanged until the loop ends.
  const std::string all = text.str();
  if (!is_valid_utf8(all))
    return std::unexpected("could not read " + levels.string() + ": it is not UTF-8 text");
  // One carriage return before a line feed goes with it.
  std::vector<std::string_view> lines = split(all, '\n');
  for (size_t l = 0; l + 1 < lines.size(); ++l)
    if (lines[l].ends_with('\r')) lines[l].remove_suffix(1);
  if (lines.empty()) return {};
  // The count in 64 bits: a large scale must not wrap into a small frame,
  // nor ask for a buffer past any sane size. Asked only of a frame to draw.
  const uint64_t n = uint64_t(scale) * whole_points(size);
  const std::vector<std::string_view> header = split(lines[0], ',');
  // Names must match exactly, and the first of two equal columns wins.
  auto column = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    return std::nullopt;
  };
  // The order follows OrbFrame's members after size; the frame built below relies on it. A missing
  // column leaves its value at 0.
  const std::optional<size_t> at[7] = {column("t"),   column("level"), column("energy"),
                                       column("rec"), column("work"),  column("spin"),
                                       column("curl")};
  for (size_t l = 1; l < lines.size(); ++l) {
    if (lines[l].empty()) continue;
    const std::vector<std::string_view> fields = split(lines[l], ',');
    float v[7] = {};
    for (int i = 0; i < 7; ++i)
      if (at[i] && *at[i] < fields.size()) v[i] = number_or_zero(fields[*at[i]]);
    // The first field names the frame whatever its header says: under "t,level", the line
    // "0.5,0.3" writes 0.5.png with t at 0.5. A skipped empty line aside, split gives at least
    // this one field.
    const std::string name(fields[0]);
    // The name comes from the file: it names a file in the folder, no other.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::unexpected("a frame name that is no file name: " + name);
    // The count is the same for all lines, so a frame too large is refused at the first data line,
    // before a PNG exists.
    if (n > kOrbMaxPixels)
      return std::unexpected("a frame of " + std::to_string(n) + " pixels is larger than 32767");
    const OrbFrame frame{size, v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    if (auto written = write_png(folder / (name + ".png"), frame, uint32_t(n)); !written)
      return written;
  }
  return {};
}

}  // namespace nolm::devaze

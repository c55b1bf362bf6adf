// The desktop's settings as an XSETTINGS manager publishes them: integers
// found by name among strings and colours, in either byte order, and blobs
// cut short or of unknown kinds read as silent.
#include <gtest/gtest.h>

#include <string>

#include "win/xsettings.h"

namespace nolm::devaze {
namespace {

// Builds a manager's blob: each setting's type, name and value bytes.
class XSettingsBlob {
 public:
  // Writes the 12-byte header: the byte order mark (1 for most significant byte first, 0 for
  // least), three bytes of padding, the serial and the count.
  explicit XSettingsBlob(bool msb) : msb_(msb) {
    text_ += char(msb ? 1 : 0);
    text_.append(3, '\0');
    card(4, 7);  // serial
    card(4, 0);  // the count, filled in by take()
  }
  // The cast keeps the bit pattern, so -5 is stored as 0xFFFFFFFB and has to be read back as
  // signed.
  XSettingsBlob& integer(const std::string& name, int32_t value) {
    head(0, name);
    card(4, uint32_t(value));
    return *this;
  }
  // The stored length leaves out the padding, so a reader must round it up itself to find the next
  // setting.
  XSettingsBlob& string(const std::string& name, const std::string& value) {
    head(1, name);
    card(4, uint32_t(value.size()));
    text_ += value;
    pad(value.size());
    return *this;
  }
  // A colour's value is eight bytes with no length in front. All are equal, so byte order makes no
  // difference to them.
  XSettingsBlob& colour(const std::string& name) {
    head(2, name);
    text_.append(8, '\x11');
    return *this;
  }
  // Kind 9 is none of the three kinds above, so a reader cannot tell how long its value is.
  XSettingsBlob& unknown_kind(const std::string& name) {
    head(9, name);
    card(4, 0);
    return *this;
  }
  std::string take() {
    std::string out = text_;
    const uint32_t n = count_;
    // The count sits at offset 8, after the mark, padding and serial. Three settings give 3 0 0 0
    // with the least significant byte first and 0 0 0 3 with the most. Only the copy is patched,
    // so the builder can go on.
    for (size_t i = 0; i < 4; ++i) out[8 + i] = char(n >> (msb_ ? 8 * (3 - i) : 8 * i));
    return out;
  }

 private:
  // Counts the setting and writes the part all kinds share; the caller must append the value
  // straight after.
  void head(uint8_t type, const std::string& name) {
    ++count_;
    text_ += char(type);
    text_ += '\0';
    card(2, uint32_t(name.size()));
    text_ += name;
    pad(name.size());
    card(4, 1);  // last change serial
  }
  // Writes v in width bytes in the blob's order: 13 in two bytes is 0 13 or 13 0.
  void card(size_t width, uint32_t v) {
    for (size_t i = 0; i < width; ++i) text_ += char(v >> (msb_ ? 8 * (width - 1 - i) : 8 * i));
  }
  // Fills up to a multiple of four: the 13 bytes of "Net/ThemeName" get three more, a length of 16
  // gets none.
  void pad(size_t n) { text_.append(((n + 3) & ~size_t(3)) - n, '\0'); }
  bool msb_;
  uint32_t count_ = 0;
  std::string text_;
};

TEST(XSettings, AnimationsAreOffOnlyWhenTheManagerSaysZero) {
  // The wanted integer comes last, so finding it means stepping correctly over a padded string and
  // a colour.
  const std::string off_lsb = XSettingsBlob(false)
                                  .string("Net/ThemeName", "Adwaita")
                                  .colour("Gtk/Colour")
                                  .integer("Gtk/EnableAnimations", 0)
                                  .take();
  const std::string off_msb = XSettingsBlob(true)
                                  .integer("Net/DoubleClickTime", 400)
                                  .integer("Gtk/EnableAnimations", 0)
                                  .take();
  const std::string on = XSettingsBlob(false).integer("Gtk/EnableAnimations", 1).take();
  const std::string silent = XSettingsBlob(false).integer("Net/DoubleClickTime", 400).take();
  const std::string as_text = XSettingsBlob(false).string("Gtk/EnableAnimations", "0").take();
  // The zero is really there, but it lies behind a value of unknown length, so it must not be
  // reported.
  const std::string after_unknown =
      XSettingsBlob(false).unknown_kind("X/Odd").integer("Gtk/EnableAnimations", 0).take();
  struct Case {
    const char* what;
    std::string blob;
    bool off;
  };
  // Cutting two bytes leaves half of the last value. Cutting at 20 leaves the header, four bytes
  // of setting head and "Net/", the first 4 of the name's 13 bytes.
  const Case cases[] = {
      {"off, least significant byte first", off_lsb, true},
      {"off, most significant byte first", off_msb, true},
      {"on", on, false},
      {"no such setting", silent, false},
      {"a string of that name", as_text, false},
      {"past a setting of unknown kind", after_unknown, false},
      {"cut inside the value", off_lsb.substr(0, off_lsb.size() - 2), false},
      {"cut inside a name", off_lsb.substr(0, 20), false},
      {"no blob", "", false},
      {"an unknown byte order", std::string("\x02") + off_lsb.substr(1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(xsettings_animations_off(c.blob), c.off) << c.what;
  EXPECT_EQ(xsettings_integer(off_msb, "Net/DoubleClickTime"), 400);
  EXPECT_EQ(xsettings_integer(XSettingsBlob(true).integer("N", -5).take(), "N"), -5);
}

}  // namespace
}  // namespace nolm::devaze

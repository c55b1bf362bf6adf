/*
 * Finds one integer setting in an XSETTINGS blob by walking its entries from the front, since
 * their sizes vary. Reader keeps the position and a failure flag, and xsettings_integer checks
 * that flag before it returns a value.
 */
#include "win/xsettings.h"

namespace nolm::devaze {

namespace {

// A cursor over the blob in the manager's byte order; any read past the end
// fails the rest.
class Reader {
 public:
  Reader(std::string_view blob, bool msb_first) : blob_(blob), msb_(msb_first) {}
  bool ok() const { return ok_; }
  uint32_t card(size_t width) {
    if (!take(width)) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      // Bytes 01 02 give 0x0102 with msb_ set and 0x0201 without.
      const uint8_t byte = uint8_t(blob_[at_ - width + (msb_ ? i : width - 1 - i)]);
      v = (v << 8) | byte;
    }
    return v;
  }
  std::string_view bytes(size_t n) {
    if (!take(n)) return {};
    return blob_.substr(at_ - n, n);
  }
  void skip_padded(size_t n) { take((n + 3) & ~size_t(3)); }
  // A 5-byte name is followed by 3 bytes of padding, an 8-byte one by none.
  void skip_pad_after(size_t n) { take(((n + 3) & ~size_t(3)) - n); }

 private:
  bool take(size_t n) {
    // at_ never passes the blob's size, so the subtraction cannot wrap.
    if (!ok_ || blob_.size() - at_ < n) return ok_ = false;
    at_ += n;
    return true;
  }
  std::string_view blob_;
  bool msb_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

std::optional<int32_t> xsettings_integer(std::string_view blob, std::string_view name) {
  if (blob.empty() || uint8_t(blob[0]) > 1) return std::nullopt;
  Reader r(blob, blob[0] == 1);
  r.bytes(4);  // byte order and three unused bytes
  r.card(4);   // serial
  const uint32_t count = r.card(4);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    const uint32_t type = r.card(1);
    r.card(1);
    const uint32_t length = r.card(2);
    const std::string_view key = r.bytes(length);
    r.skip_pad_after(length);
    r.card(4);  // last change serial
    if (!r.ok()) return std::nullopt;
    switch (type) {
      case 0: {
        const int32_t value = int32_t(r.card(4));
        // A value cut short reads as 0, which without the ok() check would pass for a real setting
        // of 0.
        if (r.ok() && key == name) return value;
        break;
      }
      case 1:
        r.skip_padded(r.card(4));
        break;
      case 2:
        r.bytes(8);
        break;
      default:
        return std::nullopt;  // the rest cannot be walked
    }
  }
  return std::nullopt;
}

bool xsettings_animations_off(std::string_view blob) {
  // An empty optional does not equal 0, so a missing setting gives false.
  return xsettings_integer(blob, "Gtk/EnableAnimations") == 0;
}

}  // namespace nolm::devaze

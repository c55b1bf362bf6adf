#pragma once
// The screen grab, the display image and the encoders on Qt: the primary
// screen read back (XGetImage of the root under X11; nothing under
// Wayland), PNG and JPEG through QImageWriter.

#include <memory>
#include <optional>

#include "capture/capture_image.h"
#include "capture/save.h"

namespace nolm::devaze {

namespace view {
class Image;
}

// A rectangle of the primary screen in physical pixels, alpha 255; none
// for an empty size or when the screen cannot be read.
std::optional<CaptureImage> grab_screen(int32_t x, int32_t y, int32_t width, int32_t height);

// The view kit's image of the pixels (copied), shown at scale 1.
std::shared_ptr<const view::Image> to_render_image(const CaptureImage& image);

// PNG at the fast compression level, baseline JPEG at a quality.
CaptureEncoders qt_capture_encoders();

}  // namespace nolm::devaze

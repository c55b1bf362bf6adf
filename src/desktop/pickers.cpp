/*
 * Gets file paths for the window in two ways: from a dialog that reports through a callback, and
 * from the clipboard. A clipboard image is decoded, checked and saved as a new file, whose path is
 * then returned just like those of copied files.
 */
#include "desktop/pickers.h"

#include <QAbstractItemView>
#include <QBuffer>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QUrl>

#include "base/uuid.h"
#include "desktop/rules/rules.h"

namespace nolm::desktop {

namespace fs = std::filesystem;

// Returns as soon as the dialog is open; `done` is called later from the event loop, so whatever
// it captures has to live until then. The dialog deletes itself on closing.
void pick_paths(QWidget* parent, const std::optional<std::string>& title, bool directory,
                bool multiple, std::function<void(PickedPaths)> done) {
  auto* dialog = new QFileDialog(parent, title ? QString::fromStdString(*title) : QString());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  // Qt's own dialog: a platform theme's may be a portal that is not there,
  // and only Qt's lists can take several folders.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  if (directory) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // Directory mode leaves the lists on single selection, so they are widened after
    // setFileMode(). The search relies on the option set above, as it finds only the widgets of
    // Qt's own dialog.
    if (multiple) {
      for (auto* view : dialog->findChildren<QAbstractItemView*>())
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
  } else {
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  QObject::connect(dialog, &QFileDialog::finished, dialog,
                   [dialog, done = std::move(done)](int result) {
                     // A cancelled dialog gives no value at all, which is different from an empty
                     // list.
                     if (result != QDialog::Accepted) return done(std::nullopt);
                     std::vector<std::string> paths;
                     for (const QString& file : dialog->selectedFiles())
                       paths.push_back(file.toStdString());
                     done(std::move(paths));
                   });
  dialog->open();
}

namespace {

// The first image format on offer, read only as far as its size first.
std::optional<QByteArray> image_bytes(const QMimeData& mime) {
  // The order of the formats decides: of "text/html", "image/png" and "image/bmp", the PNG data is
  // taken.
  for (const QString& format : mime.formats()) {
    if (format.startsWith("image/")) return mime.data(format);
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> paste_image(const QByteArray& bytes,
                                                                 const fs::path& paste_dir) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Decoded, the picture is held whole: its size decides before that.
  const QSize size = reader.size();
  // Not every format tells its size before decoding. Such an image passes here, is decoded under
  // the allocation limit below, and is measured again afterwards.
  if (size.isValid() && !pasted_image_fits(size.width(), size.height()))
    return std::unexpected(std::string("the pasted image is too large"));
  // 64 megapixels at up to 8 bytes each (Qt's own limit is 128 MiB).
  reader.setAllocationLimit(512);
  QImage image = reader.read();
  if (image.isNull())
    return std::unexpected("could not read the pasted image: " +
                           reader.errorString().toStdString());
  if (!pasted_image_fits(image.width(), image.height()))
    return std::unexpected(std::string("the pasted image is too large"));
  // A folder of its own: a draft may still hold the last paste.
  const fs::path folder = paste_dir / to_string(new_uuid_v4());
  std::error_code ec;
  // Creates only the last part of the path, so `paste_dir` itself must already exist.
  fs::create_directory(folder, ec);
  if (ec) return std::unexpected("could not save the pasted image: " + ec.message());
  const fs::path file = folder / "Pasted image.png";
  // The decoded picture is encoded anew, so a copied JPEG also ends up as a PNG file.
  if (!image.save(QString::fromStdString(file.string()), "PNG"))
    return std::unexpected(std::string("could not save the pasted image"));
  return std::vector<std::string>{file.string()};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> paste_from_clipboard(
    const fs::path& paste_dir) {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (!mime) return std::vector<std::string>{};
  // An image goes before files: when the clipboard offers both, the file list is not looked at,
  // even if saving the image fails.
  if (auto bytes = image_bytes(*mime)) return paste_image(*bytes, paste_dir);
  std::vector<std::string> files;
  if (mime->hasFormat("text/uri-list")) {
    for (const QUrl& url : mime->urls()) {
      if (!url.isLocalFile()) continue;
      std::error_code ec;
      // canonical() follows symbolic links and fails for a path that does not exist. Such entries
      // and directories are left out without an error, so the result may be shorter than the
      // copied list, or empty.
      const fs::path path = fs::canonical(url.toLocalFile().toStdString(), ec);
      if (!ec && fs::is_regular_file(path, ec)) files.push_back(path.string());
    }
  }
  return files;
}

}  // namespace nolm::desktop

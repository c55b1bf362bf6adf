// The catalogue's icons drawn with Qt: an absolute file, a name of the icon
// theme found under XDG_DATA_DIRS, and a name found nowhere.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>

#include "desktop/icons/app_icons.h"
#include "support/temp_dir.h"

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// The ASSERT needs a void function and returns only from this helper, so the caller runs on after
// a failed save, with the test already marked failed.
void save_square(const fs::path& path, int size, QColor colour) {
  // QImage::save does not create missing folders.
  fs::create_directories(path.parent_path());
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(colour);
  ASSERT_TRUE(image.save(QString::fromStdString(path.native()), "PNG"));
}

QImage decoded(const std::optional<std::string>& png) {
  // No PNG becomes a null image of size 0x0, so the caller's size check fails instead of an empty
  // optional being read.
  if (!png) return {};
  return QImage::fromData(reinterpret_cast<const uchar*>(png->data()),
                          static_cast<int>(png->size()), "PNG");
}

TEST(AppIcons, FilesAndThemeNamesAreDrawnAt64AndUnknownNamesAreNone) {
  TempDir scratch;
  const fs::path theme = scratch / "share/icons/hicolor";
  fs::create_directories(theme);
  // The theme lookup goes by this index: only folders listed under Directories are searched.
  write_file(scratch / "share/icons/hicolor/index.theme",
             "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\n"
             "Type=Fixed\n");
  save_square(theme / "48x48/apps/nolm-test-editor.png", 48, Qt::blue);
  save_square(scratch / "small.png", 16, Qt::red);
  const std::string dirs = (scratch / "share").native();
  // Set before the QGuiApplication exists, since it picks its platform plugin while being
  // constructed; offscreen needs no display.
  ScopedEnv data_dirs("XDG_DATA_DIRS", dirs.c_str());
  ScopedEnv data_home("XDG_DATA_HOME", (scratch / "home-share").c_str());
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  // QGuiApplication keeps references to argc and argv, so both must outlive it.
  int argc = 1;
  char name[] = "app_icons_test";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);

  QImage from_file = decoded(draw_app_icon((scratch / "small.png").native()));
  ASSERT_EQ(from_file.size(), QSize(64, 64));
  // The centre pixel is red whether the 16-pixel square is enlarged or merely centred, where it
  // would span 24 to 39.
  EXPECT_EQ(from_file.pixelColor(32, 32), QColor(Qt::red));

  QImage from_theme = decoded(draw_app_icon("nolm-test-editor"));
  ASSERT_EQ(from_theme.size(), QSize(64, 64)) << QIcon::themeName().toStdString() << " in "
                                              << QIcon::themeSearchPaths().join(":").toStdString();
  EXPECT_EQ(from_theme.pixelColor(32, 32), QColor(Qt::blue));

  EXPECT_FALSE(draw_app_icon("nolm-no-such-icon-anywhere"));
  EXPECT_FALSE(draw_app_icon((scratch / "missing.png").native()));
}

}  // namespace
}  // namespace nolm::desktop

// nolm-app: the desktop app, the headless server with "--serve", or the
// embedded browser's sub-process with "--type=…".
#include "app/shell/entry.h"
#include "desktop/app.h"
#include "web_assets/asset_table.h"

int main(int argc, char** argv) {
  nolm::app::register_desktop_app(&nolm::desktop::build_app);
  nolm::web_assets::install_asset_table(&nolm::web_assets::embedded_asset_table());
  return nolm::app::run_main(nolm::app::Program::app, argc, argv);
}

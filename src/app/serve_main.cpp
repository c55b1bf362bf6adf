// nolm-serve: the main program's headless server under the name that the
// command-line client starts; it never starts the desktop app.
#include "app/shell/entry.h"
#include "web_assets/asset_table.h"

int main(int argc, char** argv) {
  nolm::web_assets::install_asset_table(&nolm::web_assets::embedded_asset_table());
  return nolm::app::run_main(nolm::app::Program::serve, argc, argv);
}

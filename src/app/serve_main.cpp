// nolm-serve: the main program's headless server under the name that the
// command-line client starts; it never starts the desktop app.
#include "app/shell/entry.h"

int main(int argc, char** argv) {
  return nolm::app::run_main(nolm::app::Program::serve, argc, argv);
}

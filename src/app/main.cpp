// nolm-app: the desktop app, the headless server with "--serve", or the
// embedded browser's sub-process with "--type=…".
#include "app/shell/entry.h"

int main(int argc, char** argv) { return nolm::app::run_main(nolm::app::Program::app, argc, argv); }

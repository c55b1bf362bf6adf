/*
 * Hands the command line to cli_main and exits with its result.
 */
#include "cli/root.h"

int main(int argc, char** argv) { return nolm::cli::cli_main(argc, argv); }

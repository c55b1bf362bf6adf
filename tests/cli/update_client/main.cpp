// The client with the install site taken from NOLM_TEST_INSTALL_SITE and
// the public key of the tests' signing seed.
#include <cstdlib>

#include "cli/root.h"
#include "cli/update.h"

int main(int argc, char** argv) {
  if (const char* site = std::getenv("NOLM_TEST_INSTALL_SITE")) {
    nolm::cli::set_install_source(
        {site, "88a15e891fffbbcbfac28b299cbaccff96feb7396e1cf333b0289c2a546d6d8b"});
  }
  return nolm::cli::cli_main(argc, argv);
}

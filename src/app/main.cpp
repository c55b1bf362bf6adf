// The main program. Its modes (desktop app, headless server, browser
// sub-process) are added with the app shell and the local server.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("nolm-app 0.38.1\n");
    return 0;
  }
  std::fprintf(stderr, "nolm-app: the headless server is not built yet\n");
  return 1;
}

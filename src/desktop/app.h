#pragma once
// The desktop application: the window that shows the embedded page, its
// command bridge and the link to this machine's server. Runs Qt's loop on
// the calling (main) thread until the window closes.

namespace nolm::desktop {

int build_app(int argc, char** argv);

}  // namespace nolm::desktop

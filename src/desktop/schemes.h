#pragma once
// The page's schemes: "nolm-app" (the embedded bundle), "nolm-asset" (local
// files in the scope) and "nolmserver" (files of other machines).

#include <mutex>
#include <string>

#include "desktop/rules/rules.h"

class QWebEngineProfile;

namespace nolm::desktop {

// What the asset scheme may read; videos join it while the app runs.
struct SharedScope {
  std::mutex lock;
  AssetScope scope;
};

// Before the application object exists.
void register_schemes();
// The handlers, and the page's fetch() of its own "nolm-app" files.
void install_schemes(QWebEngineProfile* profile, SharedScope* scope);

}  // namespace nolm::desktop

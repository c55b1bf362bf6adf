#pragma once
// Browser automation on the embedded Chromium. This build has none (its
// framework cannot be installed here): every action answers that the
// embedded browser is unavailable, and no session has a tab in it.

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "browser/driving.h"

namespace nolm::cef {

inline constexpr const char* kNoEmbeddedBrowser =
    "the embedded browser is unavailable here: its Chromium framework cannot be installed on this "
    "system";

browser::DrivingList& driving();

// What the embedded backend answers for every action.
boost::asio::awaitable<Result<>> run_embedded_action();

}  // namespace nolm::cef

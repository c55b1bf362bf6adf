#pragma once
// The waits and limits of sandbox and cloud machines: the program's values
// by default, small in tests.

#include <chrono>

namespace nolm::servers {

struct MachineTimes {
  // A stopped sandbox is asked again this often while a connection waits.
  std::chrono::milliseconds stopped_poll{30000};
  // resume_boat waits this long in all (the tool's 600 s and the 360 s
  // connection wait), looking every `resume_check`.
  std::chrono::milliseconds resume_wait{960000};
  std::chrono::milliseconds resume_check{250};
  // The resume task's wait for the server to answer, looking every
  // `connect_check`; a machine just created waits `fresh_connect_wait`.
  std::chrono::milliseconds connect_wait{360000};
  std::chrono::milliseconds fresh_connect_wait{120000};
  std::chrono::milliseconds connect_check{1000};
  // A started cloud machine is looked for in the listing this long, a sync
  // every `listing_poll`.
  std::chrono::milliseconds listing_wait{90000};
  std::chrono::milliseconds listing_poll{2000};
  // refresh_cloud_if_stale adds at most one sync per this.
  std::chrono::milliseconds sync_spacing{10000};
  // The boat poller's tick and its lifetime checks: every `check_every`,
  // every `check_near` once the stop is at most `near_stop` away.
  std::chrono::milliseconds boat_tick{30000};
  std::chrono::milliseconds check_every{300000};
  std::chrono::milliseconds check_near{60000};
  std::chrono::milliseconds near_stop{1200000};
  // The tool's runs.
  std::chrono::milliseconds boat_resume_limit{600000};
};

}  // namespace nolm::servers

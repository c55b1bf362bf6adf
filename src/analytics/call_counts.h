#pragma once
// The counts flag of a client's call: a client whose first frame says
// "counts" has recorded its user's activity itself, so the bodies of its
// calls that would record the day as active skip that record. The flag is
// scoped to the task that runs the call and to everything the call runs.

#include <boost/asio/any_io_executor.hpp>

namespace nolm::analytics {

// The running call's flag; false outside a call that installed one.
bool call_counts() noexcept;

// An executor that runs a call's task with its flag installed.
boost::asio::any_io_executor with_call_counts(boost::asio::any_io_executor executor, bool counts);

}  // namespace nolm::analytics

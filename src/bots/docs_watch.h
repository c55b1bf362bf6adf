#pragma once
// Tells the interface when a document it shows changes on disk: one watcher
// per key (the set of documents one view shows), replaced by the next list
// for the key and ended by an empty one.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::bots {

// Emits "doc_changed" with the path as given when a given file changes, or
// when anything directly inside a given folder does. Paths that cannot be
// made canonical are skipped; a folder that cannot be watched is logged as
// "[watch_docs] {folder}: {error}". Runs on the blocking pool. The watcher
// keeps `sink`, a reference of its own (EventSink::clone), for the changes
// it reports later.
boost::asio::awaitable<Result<>> watch_docs(events::EventSink sink, std::string key,
                                            std::vector<std::string> paths);

void stop_doc_watches_for_tests();

}  // namespace nolm::bots

#pragma once
// The two background watchers of live sessions, each started once in the
// life of the process: the idle-agent watcher (every 60 seconds) closes
// agents idle for 15 minutes; the served-ports watcher (every 15 seconds)
// reports the ports a session's processes serve.

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

void spawn_idle_watcher();
// Least form: the watcher runs; its port scan comes with the process-tree
// port lookup.
void spawn_serving_watcher(events::EventSink& sink);

}  // namespace nolm::engine

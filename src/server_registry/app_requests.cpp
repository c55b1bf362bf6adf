/*
 * Holds one shared registry pointer under a mutex and hands out copies of it, so a registry
 * replaced meanwhile lives until its last user lets go.
 */
#include "server_registry/app_requests.h"

#include <mutex>

namespace nolm::servers {

namespace {

std::mutex g_registry_mutex;
std::shared_ptr<ServerRegistry> g_registry;  // guarded by g_registry_mutex

}  // namespace

void use_server_registry(std::shared_ptr<ServerRegistry> registry) {
  std::lock_guard lock(g_registry_mutex);
  g_registry = std::move(registry);
}

std::shared_ptr<ServerRegistry> installed_server_registry() {
  std::lock_guard lock(g_registry_mutex);
  return g_registry;
}

}  // namespace nolm::servers

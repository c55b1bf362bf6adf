#include "app_link/app_link.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace nolm::app_link {

namespace {
std::atomic<bool> g_headless{false};
}

bool is_headless_server() { return g_headless.load(std::memory_order_acquire); }

bool uses_headless_browser() { return is_headless_server(); }

void mark_headless_server() { g_headless.store(true, std::memory_order_release); }

void unmark_headless_server_for_tests() { g_headless.store(false, std::memory_order_release); }

}  // namespace nolm::app_link

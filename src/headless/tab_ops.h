#pragma once
// The tab operations of the headless backend, by tab id.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::headless {

namespace asio = boost::asio;

// Starts the session's browser when needed; with a tab id, reopens that tab.
asio::awaitable<Result<std::int32_t>> open_headless_tab(std::optional<std::int32_t> tab_id,
                                                        std::string session_id, std::string url);
asio::awaitable<Result<>> navigate_tab(std::string session_id, std::string url,
                                       std::optional<std::int32_t> tab_id);
void switch_headless_tab(std::string_view session_id, std::int32_t tab_id);
// "back", "forward", "stop", "hard_reload"; anything else reloads.
asio::awaitable<Result<>> page_control(std::string verb, std::int32_t tab_id);
asio::awaitable<Result<>> set_tab_zoom(std::int32_t tab_id, std::uint32_t percent);
asio::awaitable<Result<>> close_headless_tab(std::string session_id, std::int32_t tab_id);
std::uint64_t next_serial();

// The shortest decimal that reads back as the same double: 1, 1.25, 0.75.
std::string shortest_decimal(double value);

}  // namespace nolm::headless

#include "harness/fx/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/home.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"

namespace nolm::fx {

namespace {

namespace fs = std::filesystem;

struct Ladders {
  std::mutex lock;
  std::map<std::string, std::vector<records::Effort>> by_model;  // guarded by lock
};
Ladders& ladders() {
  static auto* table = new Ladders;
  return *table;
}

runtime::AsyncMutex& settings_lock() {
  static auto* lock = new runtime::AsyncMutex;
  return *lock;
}

bool holds(const std::vector<records::Effort>& list, records::Effort effort) {
  return std::ranges::find(list, effort) != list.end();
}

std::optional<std::string> read_text(const fs::path& path, std::string& cause) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    cause = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    cause = "read failed";
    return std::nullopt;
  }
  return text.str();
}

Result<> write_settings(const fs::path& path, const std::string& text) {
  fs::path temporary = path.parent_path() / (".settings.json.nolm." + std::to_string(::getpid()));
  auto fail = [&](std::string what, int error) -> Result<> {
    ::unlink(temporary.c_str());
    return std::unexpected(what + ": " + std::error_code(error, std::generic_category()).message());
  };
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("writing fx settings", errno);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail("writing fx settings", error);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return fail("writing fx settings", error);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("replacing fx settings", errno);
  return {};
}

Result<> edit_settings(const std::string& key, const nlohmann::json& value) {
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("no home dir"));
  fs::path path = *home / ".fx" / "settings.json";
  std::string cause;
  auto text = read_text(path, cause);
  if (!text) return std::unexpected("reading fx settings: " + cause);
  nlohmann::json settings;
  try {
    settings = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("parsing fx settings: ") + e.what());
  }
  if (!settings.is_object()) return std::unexpected(std::string("fx settings is not an object"));
  if (auto it = settings.find(key); it != settings.end() && *it == value) return {};
  settings[key] = value;
  if (!path.has_parent_path()) return std::unexpected(std::string("fx settings has no parent dir"));
  return write_settings(path,
                        settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

bool remember_effort_ladder(const std::string& model_id, const std::optional<EffortLists>& lists) {
  auto& table = ladders();
  std::lock_guard guard(table.lock);
  std::vector<records::Effort> ladder;
  if (lists) {
    auto stored = table.by_model.find(model_id);
    for (auto effort : kAllEfforts) {
      bool kept = stored != table.by_model.end() && holds(stored->second, effort) &&
                  holds(lists->listed, effort);
      if (holds(lists->offered, effort) || kept) ladder.push_back(effort);
    }
  }
  auto [it, inserted] = table.by_model.try_emplace(model_id, ladder);
  if (!inserted) {
    if (it->second == ladder) return false;
    it->second = std::move(ladder);
  }
  return true;
}

std::vector<harness::ModelOption> apply_effort_ladders(std::vector<harness::ModelOption> models) {
  auto& table = ladders();
  std::lock_guard guard(table.lock);
  if (table.by_model.empty()) return models;
  for (auto& model : models) {
    if (auto it = table.by_model.find(model.arg); it != table.by_model.end()) {
      model.efforts = it->second;
    }
  }
  return models;
}

asio::awaitable<Result<>> set_fx_setting(std::string key, nlohmann::json value) {
  auto guard = co_await settings_lock().lock();
  auto edited =
      co_await runtime::spawn_blocking([&key, &value] { return edit_settings(key, value); });
  if (!edited) co_return std::unexpected(edited.error());
  co_return *edited;
}

std::optional<std::string> fx_settings_provider() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string cause;
  auto text = read_text(*home / ".fx" / "settings.json", cause);
  if (!text) return std::nullopt;
  auto settings = nlohmann::json::parse(*text, nullptr, false);
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("provider");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace nolm::fx

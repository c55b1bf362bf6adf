#pragma once
// The phones that take pushes: "push.json" in the data directory, a JSON
// array of registrations, newest last. A handle is the only credential the
// push service asks for, so the file is 0600 and no handle is ever logged,
// put into an event or answered.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::push {

namespace asio = boost::asio;

// The four characters every handle of the push service begins with.
inline constexpr std::string_view kHandlePrefix = NOLM_PUSH_HANDLE_PREFIX;

struct Phone {
  std::string handle;
  std::string tag;  // sent with each push as "server"
  std::vector<std::string> off;
  std::optional<std::string> device;  // the phone's name, once learned
  friend bool operator==(const Phone&, const Phone&) = default;
};
NOLM_JSON_RECORD(Phone, "Phone", field("handle", &Phone::handle), field("tag", &Phone::tag),
                 field("off", &Phone::off, json::kDefault),
                 field("device", &Phone::device, json::kOmitNone))

using Phones = std::vector<Phone>;

// The pieces of a name the push service reported: a text of 1 to 64 bytes.
bool is_phone_name(std::string_view name);

// The data directory's "push.json"; the directory's failure as it came.
asio::awaitable<Result<std::filesystem::path>> push_file_path();
// The registrations; empty whatever fails.
asio::awaitable<Phones> load_phones();
// Reads, changes and writes the file under the push lock. A file that is
// there but does not read is left as it is: "push.json could not be read: {}".
asio::awaitable<Result<>> edit_phones(std::function<void(Phones&)> change);

// "not a push handle" for a handle or tag out of shape, before anything is
// read; a fresh phone's name is looked up in the background.
asio::awaitable<Result<>> register_phone(std::string handle, std::string tag,
                                         std::optional<std::vector<std::string>> off);
asio::awaitable<Result<>> unregister_phone(std::string handle);

void add_phone(Phones& list, const std::string& handle, const std::string& tag,
               std::vector<std::string> off);
void apply_phone_changes(Phones& list,
                         const std::vector<std::pair<std::string, std::string>>& names,
                         const std::vector<std::string>& dropped);
void dedup_phones(Phones& list);

// Asks the push service for the name of each unnamed phone, one after the
// other, and stores what it learns (names, and handles the service says are
// gone). Reports nothing.
asio::awaitable<void> refresh_phone_names();

// The serialised file text (pretty, two-space indent).
std::string phones_file_text(const Phones& list);

}  // namespace nolm::push

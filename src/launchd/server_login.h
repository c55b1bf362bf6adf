#pragma once
// This machine's headless server at login and now: the login entry "Nolm"
// (an XDG autostart entry whose Exec starts the server with its log and
// data folder), and a start of the server in the background that outlives
// this program.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::launchd {

inline constexpr const char* kServerLoginItem = "Nolm";

// program, "--serve", "--log", the log path, then "--env" and "NAME=value"
// for each entry.
std::vector<std::string> server_command_line(
    const std::string& program, const std::string& log_path,
    const std::vector<std::pair<std::string, std::string>>& env);

// Writes the login entry "Nolm" unless it already holds this command line;
// a failed write is logged "[launchd] could not start the server at login:
// {}" and not passed on.
void set_server_login_item(const std::string& program, const std::string& log_path,
                           const std::vector<std::pair<std::string, std::string>>& env);

// Set while the quit command or an update stops the background server: no
// start happens meanwhile.
void set_server_stopping(bool stopping);
bool server_stopping();

// Starts `program --serve` in a session of its own, standard input empty
// and its output appended to the log, outliving this process. Nothing
// while the server is stopping, nor within 5 s of the last attempt (a
// failed one included). Failures: the log's open error, "could not start
// the dev server: {}".
// 5 s unless a test sets another.
void set_server_start_spacing(std::chrono::milliseconds spacing);

Result<void> start_server_process(const boost::asio::any_io_executor& executor,
                                  const std::string& program, const std::string& log_path);

// The update installer's error answer to the interface.
enum class UpdateStage { Install, Relaunch };
NOLM_JSON_ENUM(UpdateStage, "UpdateStage", {"install", UpdateStage::Install},
               {"relaunch", UpdateStage::Relaunch})
struct UpdateInstallError {
  std::string message;
  UpdateStage stage = UpdateStage::Install;
  friend bool operator==(const UpdateInstallError&, const UpdateInstallError&) = default;
};
NOLM_JSON_RECORD(UpdateInstallError, "UpdateInstallError",
                 field("message", &UpdateInstallError::message),
                 field("stage", &UpdateInstallError::stage))

}  // namespace nolm::launchd

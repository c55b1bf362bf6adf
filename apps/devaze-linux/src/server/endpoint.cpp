/*
 * Works out where the local server listens and builds the first message for it. find_endpoint
 * reads the port and token files from the data directory, parses them, and then checks that the
 * port has a listener and that its owner passes. Failures up to the listener check are reported as
 * Offline, a failed owner check as Refused. hello_text puts the token into the greeting.
 */
#include "server/endpoint.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/unicode.h"
#include "json/writer.h"
#include "shared/serve_owner.h"

namespace nolm::devaze {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_utf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The whole text must be one number that fits T: as uint16_t, "8080" works, while "80x", "70000"
// and an empty text give nullopt.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string port_line(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  // The '\r' of a "\r\n" ending goes here, when the line is shorter than the content; a last line
  // without a newline is left to the trim.
  if (!line.empty() && line.back() == '\r' && line.size() < content.size()) line.remove_suffix(1);
  return std::string(trim_white_space(line));
}

std::expected<Endpoint, EndpointError> find_endpoint(const std::optional<fs::path>& data_dir) {
  auto offline = [](std::string why) {
    return std::unexpected(EndpointError{EndpointFailure::Offline, std::move(why)});
  };
  if (!data_dir) return offline("no data directory");
  auto port_file = read_utf8(*data_dir / "serve-port");
  auto token_file = read_utf8(*data_dir / "serve-token");
  if (!port_file || !token_file) return offline("serve-port or serve-token cannot be read");
  Endpoint out;
  out.data_dir = *data_dir;
  out.port_text = port_line(*port_file);
  out.token = std::string(trim_white_space(*token_file));
  if (out.port_text.empty() || out.token.empty())
    return offline("serve-port or serve-token is blank");
  auto port = number<uint16_t>(out.port_text);
  if (!port || *port == 0) return offline("serve-port names no port");
  out.port = *port;
  // "{port}\n{stamp}\n{pid}" as the server writes it; a file without the
  // pid line still has its listener's owner checked.
  std::string_view rest = *port_file;
  // Skips up to two lines: "8080\n17\n4321" leaves "4321", which is read as the pid.
  for (int skip = 0; skip < 2 && rest.find('\n') != std::string_view::npos; ++skip)
    rest.remove_prefix(rest.find('\n') + 1);
  // An unchanged size means the file had no newline, so the port isn't mistaken for a pid.
  if (rest.size() != port_file->size()) {
    out.pid = number<uint32_t>(trim_white_space(rest.substr(0, rest.find('\n'))));
    // A pid of 0 is treated as absent, since 0 is what the owner check below is given when there
    // is no pid.
    if (out.pid == 0u) out.pid.reset();
  }
  // Nothing listening is a server that is not running, as a connection it
  // refuses would be: the token would go nowhere.
  if (!shared::loopback_port_listened(out.port))
    return offline("nothing listens on 127.0.0.1:" + std::to_string(out.port));
  // This comes last, and no Endpoint with the token is returned unless the owner check passes.
  if (auto owner =
          shared::check_serve_owner(out.data_dir, shared::ServePort{out.port, out.pid.value_or(0)});
      !owner)
    return std::unexpected(EndpointError{EndpointFailure::Refused, owner.error()});
  return out;
}

// Gives {"v":1,"token":"...","client":"devaze"}, with members in the order written.
std::string hello_text(std::string_view token) {
  json::TextWriter w;
  w.begin_object();
  w.key("v");
  w.unsigned_number(1);
  w.key("token");
  w.string(token);
  w.key("client");
  w.string("devaze");
  w.end_object();
  return w.take();
}

}  // namespace nolm::devaze

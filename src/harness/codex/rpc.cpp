#include "harness/codex/rpc.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <expected>
#include <limits>
#include <optional>
#include <string>

namespace nolm::codex {

namespace {

// What the reader hands a waiting request: the result of a line it read
// whole, or the line of a reply it only took the id from, which the waiter
// reads on its own thread.
struct ReplyBody {
  nlohmann::json result;
  std::string line;  // empty: `result` is the reply
};

std::expected<nlohmann::json, RpcError> open_reply(ReplyBody&& body);

}  // namespace

using Pending = harness::PendingReplies<int64_t, RpcError, ReplyBody>;

struct RpcClient::Shared {
  explicit Shared(harness::LineSender w) : writer(std::move(w)) {}
  harness::LineSender writer;
  harness::RequestCounter ids;
  Pending pending;
};

RpcClient RpcClient::start(const asio::any_io_executor& executor, runtime::PipeWriter input) {
  return RpcClient(harness::spawn_stdin_writer(executor, std::move(input)));
}

RpcClient::RpcClient(harness::LineSender writer)
    : shared_(std::make_shared<Shared>(std::move(writer))) {}

namespace {

// The request's line as the whole object's dump writes it (keys in order,
// the same error for text that is not UTF-8), without building the object.
// One serializer per thread writes into one kept buffer: each dump would
// allocate its own adapter, indent and text, and a burst of requests paid
// for those many times over in the allocator.
Result<> queue_request(const harness::LineSender& writer, int64_t id, std::string_view method,
                       const nlohmann::json& params) {
  thread_local std::string text;
  thread_local std::optional<nlohmann::detail::serializer<nlohmann::json>> out;
  // A serializer reads the locale's decimal point and thousands separator
  // once, to write numbers as JSON whatever the locale: a program that sets
  // its locale later (as a Qt application does) needs a new one.
  thread_local char point = 0, separator = 0;
  const std::lconv* locale = std::localeconv();
  const char now_point = locale->decimal_point ? *locale->decimal_point : '\0';
  const char now_separator = locale->thousands_sep ? *locale->thousands_sep : '\0';
  if (!out || now_point != point || now_separator != separator) {
    out.emplace(nlohmann::detail::output_adapter<char>(text), ' ');
    point = now_point;
    separator = now_separator;
  }
  text.assign("{\"id\":");
  text += std::to_string(id);
  text += ",\"jsonrpc\":\"2.0\",\"method\":";
  try {
    // A method name needs no escape as a rule; dumped, it is one more value.
    const bool plain = std::all_of(method.begin(), method.end(), [](unsigned char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      text += '"';
      text += method;
      text += '"';
    } else {
      out->dump(nlohmann::json(method), false, false, 0);
    }
    text += ",\"params\":";
    out->dump(params, false, false, 0);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  text += '}';
  std::string line;
  line.reserve(text.size() + 1);  // and the line end the queue adds
  line = text;
  // A rare huge request (a long prompt) does not stay held by the thread.
  if (text.capacity() > 65536) std::string().swap(text);
  return writer.send(std::move(line));
}

}  // namespace

template <class Failure>
asio::awaitable<std::expected<nlohmann::json, Failure>> RpcClient::request_as(
    std::string method, nlohmann::json params, std::chrono::nanoseconds timeout) {
  auto shared = shared_;
  const auto id = static_cast<int64_t>(shared->ids.next());
  // The slot exists before the line is written, so an answer that comes back
  // at once finds it.
  auto receiver = shared->pending.register_id(id);
  auto queued = queue_request(shared->writer, id, method, params);
  if (!queued) {
    shared->pending.remove(id);
    co_return std::unexpected(Failure{std::move(queued).error()});
  }
  co_return co_await harness::await_reply<Failure>(shared->pending, id, std::move(receiver),
                                                   std::move(method), "the agent", timeout);
}

asio::awaitable<FaultResult<nlohmann::json>> RpcClient::request(std::string method,
                                                                nlohmann::json params,
                                                                std::chrono::nanoseconds timeout) {
  return request_as<Fault>(std::move(method), std::move(params), timeout);
}

asio::awaitable<std::expected<nlohmann::json, harness::RequestFailure>> RpcClient::request_coded(
    std::string method, nlohmann::json params, std::chrono::nanoseconds timeout) {
  return request_as<harness::RequestFailure>(std::move(method), std::move(params), timeout);
}

Result<int64_t> RpcClient::send(std::string_view method, nlohmann::json params) const {
  const auto id = static_cast<int64_t>(shared_->ids.next());
  TRY(queue_request(shared_->writer, id, method, params));
  return id;
}

Result<> RpcClient::notify(std::string_view method, nlohmann::json params) const {
  return harness::queue_json_line(
      shared_->writer, {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

Result<> RpcClient::respond(int64_t id, nlohmann::json result) const {
  return harness::queue_json_line(shared_->writer,
                                  {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

Result<> RpcClient::respond_error(int64_t id, int64_t code, std::string_view message) const {
  return harness::queue_json_line(
      shared_->writer,
      {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

void RpcClient::close_input() const { shared_->writer.close(); }

void RpcClient::fail_pending() const {
  // The agent's output has ended, so its input is closed first (what is
  // queued is still written): a later request fails at once instead of
  // waiting out its limit for a reply nobody can give, and a later answer
  // is not reported sent to an agent that is gone. Closed before the table
  // is emptied, so no request queued in between is left waiting.
  shared_->writer.close();
  shared_->pending.fail_all();
}

size_t RpcClient::waiting() const { return shared_->pending.size(); }

struct RpcLineParser {
  static bool waits_here(const RpcClient& client, int64_t id) {
    return client.shared_->pending.waiter_runs_here(id);
  }
  static bool resolve(const RpcClient& client, int64_t id, Pending::Reply reply,
                      harness::Resume how) {
    return client.shared_->pending.resolve(id, std::move(reply), how);
  }
};

namespace {

// An integer that fits a signed 64-bit number.
std::optional<int64_t> signed_id(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

nlohmann::json member_or_null(nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return std::move(*it);
}

// The answer a reply object carries: its error, or its result (null when
// it has none).
std::expected<nlohmann::json, RpcError> answer_of(nlohmann::json& reply) {
  if (const auto* error = member(reply, "error")) {
    RpcError failure{.message = "unknown error", .code = 0};
    if (error->is_object()) {
      if (const auto* code = member(*error, "code")) failure.code = signed_id(*code).value_or(0);
      if (const auto* message = member(*error, "message"); message && message->is_string())
        failure.message = message->get<std::string>();
    }
    return std::unexpected(std::move(failure));
  }
  return member_or_null(reply, "result");
}

std::expected<nlohmann::json, RpcError> open_reply(ReplyBody&& body) {
  if (body.line.empty()) return std::move(body.result);
  // The reader's parser already accepted this line.
  auto reply = nlohmann::json::parse(body.line, nullptr, false);
  return answer_of(reply);
}

// Reads a line's top level as route_rpc_value sees it, without building
// the value, by nlohmann's own parser, so it accepts exactly the lines that
// parse: the id of a line that is an object with an "id" (its last one, as
// the parsed value keeps) that fits a signed 64-bit number and no "method".
// It stops at a "method" key or a top level that is not an object: such a
// line is read whole.
class ReplyIdReader {
 public:
  static std::optional<int64_t> read(std::string_view line) {
    ReplyIdReader reader;
    if (!nlohmann::json::sax_parse(line, &reader)) return std::nullopt;
    return reader.id_;
  }

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(int64_t n) {
    if (at_id_) id_ = n;
    return value();
  }
  bool number_unsigned(uint64_t n) {
    if (at_id_ && n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      id_ = static_cast<int64_t>(n);
    return value();
  }
  bool number_float(double, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(nlohmann::json::binary_t&) { return value(); }
  bool start_object(size_t) {
    at_id_ = false;
    ++depth_;
    return true;
  }
  bool key(std::string& key) {
    if (depth_ != 1) return true;
    if (key == "method") return false;
    at_id_ = key == "id";
    if (at_id_) id_.reset();  // a later "id" replaces an earlier one
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    at_id_ = false;
    return ++depth_ > 1;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  ReplyIdReader() = default;
  // A scalar: the value of the key before it, if any; not at the top.
  bool value() {
    at_id_ = false;
    return depth_ > 0;
  }

  int depth_ = 0;
  bool at_id_ = false;  // the next value is the top level's "id"
  std::optional<int64_t> id_;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The number after a top-level "id" key, found without reading the rest of
// the line: it only chooses who reads the line whole, never what it means.
std::optional<int64_t> id_hint(std::string_view line) {
  int depth = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const size_t start = ++i;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      if (i >= line.size()) return std::nullopt;
      if (depth != 1 || line.substr(start, i - start) != "id") continue;
      size_t at = i + 1;
      while (at < line.size() && json_space(line[at])) ++at;
      if (at >= line.size() || line[at] != ':') continue;  // a value, not the key
      ++at;
      while (at < line.size() && json_space(line[at])) ++at;
      int64_t id = 0;
      auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), id);
      if (error != std::errc()) return std::nullopt;
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace

RpcLine parse_rpc_line(const RpcClient& client, std::string_view line, harness::Resume how) {
  // A reply's result is read by its waiter, so one reader serves many
  // replies whose waiters run on other threads. A waiter on the reader's
  // own thread gains nothing from that and would read the line a second
  // time: its reply is read once, whole, here, as every other line is.
  auto hint = id_hint(line);
  if (!hint || !RpcLineParser::waits_here(client, *hint)) {
    if (auto id = ReplyIdReader::read(line)) {
      bool delivered = RpcLineParser::resolve(client, *id, ReplyBody{{}, std::string(line)}, how);
      return rpc_line::Reply{*id, delivered};
    }
  }
  return route_rpc_value(client, nlohmann::json::parse(line, nullptr, false), how);
}

RpcLine route_rpc_value(const RpcClient& client, nlohmann::json value, harness::Resume how) {
  if (value.is_discarded()) return rpc_line::Invalid{};
  if (!value.is_object()) return rpc_line::Invalid{};
  std::optional<std::string> method;
  if (const auto* m = member(value, "method"); m && m->is_string()) method = m->get<std::string>();
  std::optional<int64_t> id;
  if (const auto* i = member(value, "id")) id = signed_id(*i);
  if (id && method) {
    return rpc_line::Request{*id, std::move(*method), member_or_null(value, "params")};
  }
  if (id) {
    Pending::Reply reply;
    if (auto answer = answer_of(value)) {
      reply = ReplyBody{std::move(*answer), {}};
    } else {
      reply = std::unexpected(std::move(answer.error()));
    }
    bool delivered = RpcLineParser::resolve(client, *id, std::move(reply), how);
    return rpc_line::Reply{*id, delivered};
  }
  if (method) return rpc_line::Notification{std::move(*method), member_or_null(value, "params")};
  if (value.contains("result") || value.contains("error")) return rpc_line::ReplyWithoutId{};
  return rpc_line::Invalid{};
}

Result<> send_session_cancel(const std::string& agent_session_id, const RpcClient& client) {
  return client.notify("session/cancel", {{"sessionId", agent_session_id}});
}

}  // namespace nolm::codex

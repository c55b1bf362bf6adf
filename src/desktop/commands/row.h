#pragma once
// A desktop command's row, the one place a command is declared: its name and
// its body, `{"browser_close", browser_close}`. The record the command reads
// is the body's parameter, so the two cannot disagree; a body of another
// shape, or whose parameter is no declared record, does not compile. A body
// is `Reply f(const Args&)`, run on the caller's thread, or
// `asio::awaitable<Reply> f(Args)`, run on the runtime.
//
// The record's fields are read one by one in declaration order, each by
// its key from the call's object, and the first failure answers
// "invalid args `key` for command `name`: cause". A key given twice counts
// its last value; keys the record does not name are ignored; a std::optional
// field may be absent or null. Arguments that are no JSON, or no object,
// cannot be read: the first field fails with the cause, and a record of no
// fields reads nothing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json/codec.h"

namespace nolm::desktop_commands {

namespace asio = boost::asio;
using nlohmann::json;
// The body's value, or its failure value (a text as a JSON string).
using Reply = std::expected<json, json>;

namespace detail {

namespace sj = ::nolm::json;

template <class P>
struct BodyOf {
  static constexpr bool is_body = false;
};
template <class A>
struct BodyOf<Reply (*)(const A&)> {
  static constexpr bool is_body = true;
  static constexpr bool runs_async = false;
  using record = A;
};
template <class A>
struct BodyOf<asio::awaitable<Reply> (*)(A)> {
  static constexpr bool is_body = true;
  static constexpr bool runs_async = true;
  using record = std::remove_cvref_t<A>;
};

// The call's arguments as parsed, or why they cannot be read: a text that is
// no JSON, or a value that is no object.
std::expected<sj::Value, std::string> parse_given(std::string_view args_json);
// The value under `key`, the last of a key given twice; none where absent
// or where the arguments are no object.
const sj::Value* given_value(const sj::Value& given, std::string_view key);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view cause);

template <class A, class F>
bool read_field(std::string_view command, const std::expected<sj::Value, std::string>& given,
                const F& f, A& out, std::string& failed) {
  using M = typename F::member_type;
  constexpr bool optional = sj::detail::is_optional<M>::value;
  if (!given) {
    failed = invalid_args(command, f.key, given.error());
    return false;
  }
  const sj::Value* value = given_value(*given, f.key);
  if (!value || (optional && value->kind() == sj::Value::Kind::Null)) {
    if (optional) return true;
    failed = invalid_args(
        command, f.key,
        "command " + std::string(command) + " missing required key " + std::string(f.key));
    return false;
  }
  sj::ValueReader reader(*value, sj::ValueReader::Origin::Parsed);
  if (auto st = F::codec::read(reader, out.*(f.member)); !st) {
    failed = invalid_args(command, f.key, st.error().message);
    return false;
  }
  return true;
}

template <class A>
std::expected<A, std::string> read_args(std::string_view command,
                                        const std::expected<sj::Value, std::string>& given) {
  static constexpr auto desc = nolm_json_describe(static_cast<const A*>(nullptr));
  A out{};
  std::string failed;
  const bool read = std::apply(
      [&](const auto&... f) { return (read_field(command, given, f, out, failed) && ...); },
      desc.fields);
  if (!read) return std::unexpected(std::move(failed));
  return out;
}

}  // namespace detail

struct DesktopRow {
  template <class F>
  DesktopRow(std::string_view command, F body)
      : name(command), body_(reinterpret_cast<void (*)()>(+body)) {
    using P = decltype(+body);
    static_assert(detail::BodyOf<P>::is_body,
                  "a desktop body is Reply f(const Args&) or asio::awaitable<Reply> f(Args)");
    if constexpr (detail::BodyOf<P>::is_body) {
      using A = typename detail::BodyOf<P>::record;
      static_assert(::nolm::json::Described<A>,
                    "a desktop body takes its argument record, declared by NOLM_JSON_RECORD");
      if constexpr (detail::BodyOf<P>::runs_async) {
        run_async = &call_async<A>;
      } else {
        run_sync = &call_sync<A>;
      }
    }
  }

  std::string_view name;
  // One of the two is set: the body's kind.
  Reply (*run_sync)(const DesktopRow&, std::string_view args_json) = nullptr;
  asio::awaitable<Reply> (*run_async)(const DesktopRow&, std::string args_json) = nullptr;

 private:
  template <class A>
  static Reply call_sync(const DesktopRow& row, std::string_view args_json) {
    auto args = detail::read_args<A>(row.name, detail::parse_given(args_json));
    if (!args) return std::unexpected(json(std::move(args).error()));
    return reinterpret_cast<Reply (*)(const A&)>(row.body_)(*args);
  }
  template <class A>
  static asio::awaitable<Reply> call_async(const DesktopRow& row, std::string args_json) {
    auto args = detail::read_args<A>(row.name, detail::parse_given(args_json));
    if (!args) co_return std::unexpected(json(std::move(args).error()));
    co_return co_await reinterpret_cast<asio::awaitable<Reply> (*)(A)>(row.body_)(std::move(*args));
  }

  void (*body_)();
};

// Records that more than one group reads.
struct NoArgs {};
NOLM_JSON_RECORD(NoArgs, "Args")

struct IdArgs {
  std::string id;
};
NOLM_JSON_RECORD(IdArgs, "Args", field("id", &IdArgs::id))

struct ServerArgs {
  std::string server;
};
NOLM_JSON_RECORD(ServerArgs, "Args", field("server", &ServerArgs::server))

struct SessionArgs {
  std::string session_id;
};
NOLM_JSON_RECORD(SessionArgs, "Args", field("sessionId", &SessionArgs::session_id))

}  // namespace nolm::desktop_commands

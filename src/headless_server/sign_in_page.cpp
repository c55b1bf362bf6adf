/*
 * Turns the browser's return from the account site into a stored account and an HTML answer.
 * finish_sign_in reads the request and hands its query to complete_sign_in, which matches the
 * state to a pending sign-in, exchanges the code, stores the link and the account, and picks a
 * status and a page; sign_in_reply wraps these in HTTP. The pending sign-in ties this to the row
 * that register_sign_in_start installs: a return whose state matches none ends in the 400 page.
 */
#include "headless_server/sign_in_page.h"

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "base/crash_points.h"
#include "base/html.h"
#include "base/log.h"
#include "dispatch/rows.h"
#include "events/event_sink.h"
#include "headless_server/http_reply.h"
#include "headless_server/http_route.h"
#include "headless_server/request_head.h"
#include "headless_server/sign_in_args.h"

namespace nolm::server {
namespace {

// The failure handed to finish_pending_sign_in when the site reports an error; the browser's page
// has wording of its own.
constexpr std::string_view kCancelled = "cancelled";

// One fill colour and the top left corners of the 60 by 60 squares drawn in it, in the units of
// the page's 1440 by 300 drawing.
struct Layer {
  const char* colour;
  std::vector<std::pair<int, int>> points;
};

}  // namespace

// Each point becomes two squares at the same place: the colour, then the stripes over it. The
// stripes' fill names the pattern "s", which sign_in_page defines, so the result draws fully only
// inside that svg.
std::string tile_rects() {
  const Layer layers[] = {
      {"#121212",
       {{0, 180},
        {60, 60},
        {180, 240},
        {300, 180},
        {420, 240},
        {480, 180},
        {660, 180},
        {720, 120},
        {960, 120},
        {1020, 180},
        {1020, 240},
        {1080, 240},
        {1140, 120},
        {1140, 240},
        {1200, 240},
        {1260, 120}}},
      {"#0C0C0C",
       {{0, 240},
        {120, 240},
        {180, 120},
        {180, 180},
        {240, 180},
        {300, 120},
        {420, 180},
        {540, 180},
        {540, 240},
        {660, 120},
        {660, 240},
        {720, 240},
        {780, 240},
        {840, 120},
        {900, 120},
        {960, 180},
        {1260, 240},
        {1380, 240}}},
      {"#181818",
       {{60, 180},
        {60, 240},
        {240, 240},
        {300, 240},
        {360, 60},
        {360, 240},
        {600, 180},
        {600, 240},
        {840, 180},
        {840, 240},
        {900, 240},
        {1140, 180},
        {1260, 60},
        {1320, 240}}},
      {"#1F1F1F", {{480, 240}, {960, 240}, {1260, 180}}},
  };
  std::string out;
  for (const Layer& layer : layers) {
    for (auto [x, y] : layer.points) {
      std::string at = "x='" + std::to_string(x) + "' y='" + std::to_string(y) + "'";
      out += "<rect " + at + " width='60' height='60' fill='" + layer.colour + "'/><rect " + at +
             " width='60' height='60' fill='url(#s)'/>";
    }
  }
  return out;
}

namespace {

// The mark, drawn in a 159 by 200 box.
constexpr const char* kLogoPath = "M0 0h52l55 110V0h52v200h-52L52 90v110H0z";

// Covers the statuses complete_sign_in gives: 200, 400 and 502, the last through the default.
// Another status would also read "Bad Gateway" until it has a case here.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    default:
      return "Bad Gateway";
  }
}

}  // namespace

// The title is used twice, in the tab and in the small line above the message, so it is escaped
// once up front.
std::string sign_in_page(std::string_view title, std::string_view message, bool is_error) {
  const std::string t = html_text_escape(title);
  // Colours the small line; the mark beside it is filled with currentColor and follows.
  const char* accent = is_error ? "#FF6467" : "#ffffff80";
  return "<!doctype html><meta charset=utf-8><meta name=viewport "
         "content='width=device-width'><title>" +
         t +
         "</title><style>@media (min-width:1024px){main{padding-left:126px!important}}</style>"
         "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:"
         "center;overflow:hidden;background:#000;color:#fff;font-family:Inter,-apple-system,system-"
         "ui,sans-serif;-webkit-font-smoothing:antialiased\">"
         "<svg width=1440 height=300 viewBox='0 0 1440 300' "
         "style='position:fixed;bottom:0;left:50%;"
         "transform:translateX(-50%)' aria-hidden=true><defs><pattern id=s width=6 height=60 "
         "patternUnits=userSpaceOnUse><rect width=2 height=60 fill='#00000080'/></pattern></defs>" +
         tile_rects() +
         "</svg><main style=\"position:relative;width:100%;max-width:960px;padding:0 24px 200px;"
         "box-sizing:border-box\"><p style=\"display:flex;align-items:center;gap:8px;margin:0;"
         "font:11px/14px ui-monospace,SFMono-Regular,Menlo,monospace;letter-spacing:.06em;"
         "text-transform:uppercase;color:" +
         accent +
         "\"><svg width=11 height=14 viewBox='0 0 159 200' aria-hidden=true><path "
         "fill=currentColor d='" +
         kLogoPath + "'/></svg>" + t +
         "</p><h1 style=\"margin:14px 0 0;font-size:36px;line-height:40px;font-weight:300;"
         "letter-spacing:-.03em\">" +
         html_text_escape(message) + "</h1></main>";
}

// Once a pending sign-in is taken, each path below runs to the end, so finish_pending_sign_in
// hears of every outcome, failed or not.
asio::awaitable<SignInFinish> complete_sign_in(events::EventSink& sink, std::string_view query) {
  std::optional<std::string> code, state, error;
  // Other keys are ignored, and of a repeated key the last value counts.
  for (auto& [key, value] : parse_query(query)) {
    if (key == "code") code = value;
    if (key == "state") state = value;
    if (key == "error") error = value;
  }
  std::optional<account::PendingSignIn> pending;
  // The state is looked up before the error or the code is considered: a return that matches no
  // pending sign-in changes nothing and emits nothing.
  if (state) pending = account::take_pending_sign_in(*state);
  if (!pending) {
    co_return SignInFinish{
        400, sign_in_page("This sign-in has ended", "Go back to Nolm and start again.", true)};
  }
  sink.emit("account_changed", nullptr);
  std::optional<std::string> failure;
  // A chain that stops at its first failure. A reported error wins over a code, so with both
  // present nothing is exchanged. `got` and `note` stay in scope in the later branches, which is
  // why the pair can still be moved from there, after the note has used it.
  if (error) {
    failure = std::string(kCancelled);
  } else if (!code) {
    failure = "The site sent no code.";
  } else if (auto got = co_await account::exchange_sign_in_code(*code, *pending); !got) {
    failure = got.error();
  } else if (auto note = co_await account::note_sign_in(got->first, got->second); !note) {
    failure = note.error();
  } else {
    // The link and the account are two files: the note lets the next start
    // store the account when a crash comes between them.
    if (auto linked = co_await account::adopt_org_link(sink, std::move(got->second)); !linked) {
      failure = linked.error();
    } else {
      // The gap the note is for: the link is adopted and the account is not stored yet.
      crash_point("org link adopted");
      if (auto stored = co_await account::store_signed_in_account(sink, std::move(got->first));
          !stored)
        failure = stored.error();
    }
    // Reached when both stores worked and also when one of them failed, since a failure is
    // reported to the user at once; only a process that ends in between leaves the note behind.
    co_await account::clear_sign_in_note(*note);
  }
  SignInFinish finish;
  if (!failure) {
    account::track_sign_in(account::SignInCompleted{}, pending->method);
    finish = {200, sign_in_page("You're signed in", "You can close this tab and go back to Nolm.",
                                false)};
  } else {
    // "declined" stands for an error the site reported; all other failures, those of storing
    // included, count as "exchange".
    account::track_sign_in(
        error ? account::SignInFailure::declined : account::SignInFailure::exchange,
        pending->method);
    finish = error ? SignInFinish{200, sign_in_page("Sign-in was cancelled",
                                                    "Go back to Nolm to try again.", true)}
                   : SignInFinish{502, sign_in_page("Couldn't finish signing in", *failure, true)};
  }
  // Comes before the event, so whoever looks again on "account_changed" does so after the outcome
  // was handed over. No failure means success.
  account::finish_pending_sign_in(failure);
  sink.emit("account_changed", nullptr);
  co_return finish;
}

// The length is the page's size in bytes, not characters, as HTTP counts it; "Connection: close"
// marks this as the connection's last reply.
std::string sign_in_reply(const SignInFinish& finish) {
  return "HTTP/1.1 " + std::to_string(finish.status) + " " + reason(finish.status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(finish.page.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + finish.page;
}

asio::awaitable<Result<>> finish_sign_in(ConnectionContext& context) {
  auto head_or = co_await read_request_head(context.stream);
  auto head = CO_TRY(std::move(head_or));
  // `target` and `query` only view the head's path, so `head` has to stay in this frame until
  // complete_sign_in is done.
  std::string_view target = head.path;
  auto mark = target.find('?');
  // "/auth/callback?code=a&state=b" gives "code=a&state=b"; without a "?" the query is empty, no
  // state is found and the 400 page follows.
  std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  auto finish = co_await complete_sign_in(events::EventSink::global(), query);
  co_return co_await write_reply(context.stream, sign_in_reply(finish));
}

namespace {

asio::awaitable<Result<account::SignInLink>> sign_in_start_body(AccountSignInStartArgs args) {
  auto url_or = co_await account::start_sign_in(events::EventSink::global(), args.method);
  auto url = CO_TRY(std::move(url_or));
  co_return account::SignInLink{std::move(url)};
}

}  // namespace

// The array is static, so the rows outlive this call whatever the table keeps of them.
void register_sign_in_start() {
  static const dispatch::Row rows[] = {{"account_sign_in_start", sign_in_start_body}};
  dispatch::install_rows(rows);
}

}  // namespace nolm::server

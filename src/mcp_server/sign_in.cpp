/*
 * Serves both halves of the authorisation step: it shows the pairing form and, on submission,
 * trades the pairing code for an authorisation code carried in a redirect. Both entry points parse
 * the same parameters and run the same check against the stored clients, and the form carries the
 * parameters back as hidden inputs, so nothing is remembered between the two requests. The result
 * is a form, a failure or a redirect, turned into a response in one place. The issued code is kept
 * under its SHA-256 digest with the client, redirect address and PKCE challenge that the token
 * endpoint later compares.
 */
#include "mcp_server/sign_in.h"

#include <variant>

#include "base/form.h"
#include "base/html.h"
#include "mcp/auth/pairing.h"
#include "mcp/auth/tokens.h"
#include "mcp_server/answers.h"
#include "mcp_server/oauth.h"
#include "shared/endpoint.h"

namespace nolm::mcp {
namespace {

constexpr const char* kUnknownClient =
    "This assistant is not registered here. Remove the connector and add it again.";
constexpr const char* kUnregisteredRedirect =
    "The address this sign-in returns to was not registered.";
constexpr const char* kNeedsPkce =
    "This sign-in request is not one Nolm answers: it needs PKCE (S256).";
// Shown above a fresh form with status 401, so that another code can be typed; the other messages
// take the place of the form, with status 400.
constexpr const char* kWrongCode = "That code is wrong or has expired. Make a new one in Nolm.";
constexpr const char* kUnusableRedirect =
    "The address this sign-in returns to is not one a browser can open.";

// Sits inline in the page, which therefore loads no stylesheet. The dark scheme replaces the other
// colours but not the accent, so the button's text colour is fixed: var(--fg) would turn light on
// the same accent.
constexpr const char* kStyle =
    ":root{color-scheme:light dark;--fg:#1a1a1a;--muted:#6b6b6b;--line:#e2e2e2;--bg:#fafafa;"
    "--card:#fff;--accent:#f5c518}"
    "@media (prefers-color-scheme:dark){:root{--fg:#ededed;--muted:#9a9a9a;--line:#2e2e2e;"
    "--bg:#111;--card:#1a1a1a}}"
    "*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:var(--bg);"
    "color:var(--fg);font:14px/1.5 -apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif}"
    "main{width:min(380px,calc(100vw - 32px));background:var(--card);border:1px solid "
    "var(--line);border-radius:14px;padding:24px}"
    "h1{font-size:16px;margin:0 0 6px}"
    "p{margin:0 0 14px;color:var(--muted)}"
    "b{color:var(--fg);font-weight:600}"
    "input{width:100%;font:600 20px/1 ui-monospace,Menlo,monospace;letter-spacing:.12em;"
    "text-transform:uppercase;text-align:center;padding:12px;border:1px solid var(--line);"
    "border-radius:10px;background:transparent;color:var(--fg);margin-bottom:12px}"
    "button{width:100%;padding:10px;border:0;border-radius:10px;background:var(--accent);"
    "color:#1a1a1a;font:inherit;font-weight:600;cursor:pointer;box-shadow:0 1px 2px "
    "rgba(0,0,0,.15)}"
    ".error{color:#d14343}"
    ".small{font-size:12px;margin:12px 0 0}";

// A set error does two things in sign_in_page: it adds the error line and changes the status from
// 200 to 401.
struct SignInForm {
  std::string name;
  std::string host;
  std::optional<std::string> error;
};
// A request that fails the check is reported to the person on this page and never sent to its
// redirect address, which may not be a registered one.
struct Failed {
  std::string message;
};
struct Redirect {
  std::string address;
};
using SignInOutcome = std::variant<SignInForm, Failed, Redirect>;

// Inserts `main` as markup, unescaped. Callers must pass each value that is not their own literal
// through html_escape first.
std::string page(std::string_view main) {
  return std::string(
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
             "content=\"width=device-width,initial-scale=1\"><title>Connect to "
             "Nolm</title><style>") +
         kStyle + "</style></head><body><main>" + std::string(main) + "</main></body></html>";
}

HttpResponse cannot_connect(std::string_view message) {
  return html_response(400, page("<h1>Can't connect</h1><p>" + html_escape(message) + "</p>"));
}

// `raw_params` matters to the form alone, which repeats it as hidden inputs; redirects and
// failures ignore it.
HttpResponse sign_in_page(const SignInOutcome& outcome, std::string_view raw_params) {
  if (const auto* redirect = std::get_if<Redirect>(&outcome)) {
    for (char c : redirect->address) {
      // Without the cast a signed char would make bytes from 128 up negative, so they would count
      // as below 32 and be refused.
      auto byte = static_cast<unsigned char>(c);
      // The address becomes a header value, where a carriage return or line feed would end the
      // line and start another header.
      if ((byte < 32 && c != '\t') || byte == 127) return cannot_connect(kUnusableRedirect);
    }
    auto response = http_response(302, "", "");
    response.set_header("location", redirect->address);
    return response;
  }
  if (const auto* failed = std::get_if<Failed>(&outcome)) return cannot_connect(failed->message);
  const auto& form = std::get<SignInForm>(outcome);
  std::string main = "<h1>Connect " + html_escape(form.name) + " to Nolm on " +
                     html_escape(shared::machine_display_name()) +
                     "</h1><p>It will be able to list, start, message and stop coding sessions on "
                     "this machine.</p>";
  if (form.error) main += "<p class=\"error\">" + html_escape(*form.error) + "</p>";
  main += "<form method=\"post\" action=\"/oauth/authorize\">" + hidden_fields(raw_params) +
          "<input name=\"pairing_code\" placeholder=\"ABCD-EFGH\" autocomplete=\"off\" "
          "autocapitalize=\"characters\" spellcheck=\"false\" autofocus required><button "
          "type=\"submit\">Connect</button></form><p class=\"small\">Get a code in Nolm: Settings, "
          "Servers, Connect an assistant. Or run <b>nolm server assistant add</b>. Sends you back "
          "to <b>" +
          html_escape(form.host) + "</b>.</p>";
  return html_response(form.error ? 401 : 200, page(main));
}

// The client the request belongs to, or the message of the page.
asio::awaitable<std::variant<auth::Client, std::string>> check_authorise_request(
    auth::Auth& auth, const AuthoriseParams& params) {
  // The client comes first because its record holds the addresses the next test needs; the
  // protocol fields are looked at last.
  auto book = co_await auth::load_assistant_store(auth);
  if (!book) co_return book.error();
  const auth::Client* client = nullptr;
  for (const auto& candidate : book->clients) {
    if (candidate.id == params.client_id) {
      client = &candidate;
      break;
    }
  }
  if (!client) co_return std::string(kUnknownClient);
  // A file written before such addresses were refused may still hold one.
  auto authority = uri_authority(params.redirect_uri);
  // In an authority such as "a@b" the browser goes to b, though a is what one reads first.
  bool user_info = authority && authority->find('@') != std::string_view::npos;
  if (user_info || !redirect_uri_registered(client->redirect_uris, params.redirect_uri))
    co_return std::string(kUnregisteredRedirect);
  // An absent challenge is an empty string and is refused here, so a stored code has one to test
  // the verifier against. An absent method is refused too, rather than taken as "plain".
  if (params.response_type != "code" || params.code_challenge.empty() ||
      params.code_challenge_method != "S256")
    co_return std::string(kNeedsPkce);
  // Hands out a copy: `client` points into `book`, which ends with this coroutine.
  co_return *client;
}

}  // namespace

// Unknown keys are dropped. An absent field stays an empty string, except `state` and
// `pairing_code`, where absent and empty remain distinct.
AuthoriseParams parse_authorise_params(std::string_view text) {
  AuthoriseParams params;
  for (auto& [key, value] : parse_form(text)) {
    if (key == "client_id")
      params.client_id = std::move(value);
    else if (key == "redirect_uri")
      params.redirect_uri = std::move(value);
    else if (key == "response_type")
      params.response_type = std::move(value);
    else if (key == "code_challenge")
      params.code_challenge = std::move(value);
    else if (key == "code_challenge_method")
      params.code_challenge_method = std::move(value);
    else if (key == "state")
      params.state = std::move(value);
    else if (key == "pairing_code")
      params.pairing_code = std::move(value);
  }
  return params;
}

// Only the six ASCII blanks count as blank, and the name is returned untrimmed. The token endpoint
// uses the same function to name the stored grant.
std::string client_display_name(const auth::Client& client) {
  if (client.name) {
    for (char c : *client.name) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
        return *client.name;
    }
  }
  return "An assistant";
}

std::string redirect_host(std::string_view uri) {
  auto mark = uri.find("://");
  std::string_view rest = mark == std::string_view::npos ? uri : uri.substr(mark + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

bool redirect_uri_registered(const std::vector<std::string>& registered, std::string_view uri) {
  auto key = loopback_key(uri);
  for (const auto& candidate : registered) {
    if (candidate == uri) return true;
    // The test of `key` is needed: two addresses that are not loopback both have no key, and two
    // empty optionals compare equal, which would accept an unregistered address.
    if (key && loopback_key(candidate) == key) return true;
  }
  return false;
}

std::string hidden_fields(std::string_view raw_params) {
  std::string out;
  for (const auto& [key, value] : parse_form(raw_params)) {
    // After a wrong code the raw parameters are the posted body, which holds the text just typed.
    // Leaving it out keeps it from the new page, where the visible input supplies that field.
    if (key == "pairing_code") continue;
    out += "<input type=\"hidden\" name=\"" + html_escape(key) + "\" value=\"" +
           html_escape(value) + "\">";
  }
  return out;
}

// Leaves any pairing code in the query unused; one is redeemed on submission only.
asio::awaitable<HttpResponse> authorize_page(auth::Auth& auth, std::string query) {
  AuthoriseParams params = parse_authorise_params(query);
  auto checked = co_await check_authorise_request(auth, params);
  if (auto* message = std::get_if<std::string>(&checked))
    co_return sign_in_page(Failed{*message}, query);
  const auto& client = std::get<auth::Client>(checked);
  SignInForm form{client_display_name(client), redirect_host(params.redirect_uri), std::nullopt};
  co_return sign_in_page(form, query);
}

// Runs the whole check again, since the hidden fields come back from the browser and may differ
// from those sent out. A request that fails it does not reach the pairing code, which stays
// unspent.
asio::awaitable<HttpResponse> authorize_submit(auth::Auth& auth, std::string body) {
  AuthoriseParams params = parse_authorise_params(body);
  auto checked = co_await check_authorise_request(auth, params);
  if (auto* message = std::get_if<std::string>(&checked))
    co_return sign_in_page(Failed{*message}, body);
  const auto& client = std::get<auth::Client>(checked);
  // Two answers in one: no value means the code was refused, while a held false means it was
  // accepted with full access. The test below asks about presence, not about the value inside.
  auto read_only = auth::redeem_pairing_code(auth, params.pairing_code.value_or(""), client.id);
  if (!read_only) {
    SignInForm form{client_display_name(client), redirect_host(params.redirect_uri), kWrongCode};
    co_return sign_in_page(form, body);
  }
  std::string code = auth::random_token_text("");
  auth::PendingCode pending{client.id, params.redirect_uri, params.code_challenge, *read_only,
                            auth.mono_now()};
  const auto life = auth.limits().code_life;
  // A code that nobody exchanges is dropped when a later sign-in succeeds. If code_life were 60
  // seconds, a code issued at 160 would remove one made at 100 and keep one made at 150. The sweep
  // reads `pending`, so it comes before the move.
  auth.with_tables([&](auth::AuthTables& tables) {
    std::erase_if(tables.codes, [&](const auto& entry) {
      return pending.created - entry.second.created >= life;
    });
    tables.codes.insert_or_assign(auth::sha256_hex(code), std::move(pending));
  });
  std::string address = params.redirect_uri;
  // A registered address may have a query of its own: "x?a=1" continues with "&code=", plain "x"
  // with "?code=".
  address += address.find('?') == std::string::npos ? '?' : '&';
  address += "code=" + form_urlencode(code);
  // The client's state goes back unchanged apart from the encoding, even when empty, and is left
  // out only if none was sent.
  if (params.state) address += "&state=" + form_urlencode(*params.state);
  co_return sign_in_page(Redirect{std::move(address)}, body);
}

}  // namespace nolm::mcp

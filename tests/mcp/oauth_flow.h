/*
 * Walks one OAuth sign-in, each step feeding the next: the client id goes into the authorize form
 * with a new pairing code, the redirect's location gives up the authorization code, and that code
 * with the verifier buys the tokens. Making the pairing code runs in process through the fixture,
 * while the other steps are HTTP requests to its port. A failed step is reported through EXPECT
 * and yields an empty string, so the calling test carries on with empty values. The redirect must
 * be the same at registration, authorization and exchange, which is why the helpers share one
 * default.
 */
#pragma once
// The whole sign-in of an assistant against a loopback endpoint, as a
// browser and an MCP client do it: registration, a pairing code, the
// sign-in form posted with it, the code exchanged for tokens.

#include <regex>

#include "base/form.h"
#include "mcp/auth/pairing.h"
#include "mcp/auth/tokens.h"
#include "mcp_fixture.h"
#include "relay_bridge/remote_access.h"

namespace nolm::mcp::testing {

inline constexpr const char* kRedirect = "http://127.0.0.1:4000/cb";
// RFC 7636 appendix B.
inline constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The unpadded base64url SHA-256 of kVerifier, so the two change together or the token request
// fails its S256 check.
inline constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Remote access on and serving, as the relay would leave it.
inline void remote_access_serving(const std::string& address = "wss://host.example/") {
  // The state belongs to the process, not to a LoopbackMcp, so it stays in force until something
  // sets it again.
  relay_bridge::RemoteAccessState state;
  state.on = true;
  state.address = address;
  relay_bridge::set_remote_access_state(state);
}

inline std::string register_client_id(LoopbackMcp& mcp,
                                      const std::string& name = "Test Assistant") {
  Json ask{{"redirect_uris", {kRedirect}}, {"client_name", name}};
  auto reply = exchange(mcp.port(), "POST", "/oauth/register", ask.dump());
  EXPECT_TRUE(reply && reply->status == 201) << (reply ? reply->body : "closed");
  return reply ? reply->json().value("client_id", "") : "";
}

inline std::string new_pairing_code(LoopbackMcp& mcp, bool read_only) {
  // Pairing answers with an address, so remote access has to be serving first; otherwise the call
  // would be refused or wait.
  remote_access_serving();
  auto paired = mcp.run(auth::pair_assistant(mcp.auth(), read_only, std::nullopt, mcp.sink()));
  EXPECT_TRUE(paired) << (paired ? "" : paired.error());
  return paired ? paired->code : "";
}

inline std::string authorize_form(const std::string& client_id, const std::string& pairing_code,
                                  const std::string& redirect = kRedirect) {
  return "client_id=" + form_urlencode(client_id) + "&redirect_uri=" + form_urlencode(redirect) +
         "&response_type=code&code_challenge=" + kChallenge +
         "&code_challenge_method=S256&state=xyz&resource=" + form_urlencode("http://x/mcp") +
         "&pairing_code=" + form_urlencode(pairing_code);
}

// The code of a 302's location, or empty.
inline std::string code_of(const Reply& reply) {
  std::smatch found;
  std::string location = reply.header("location");
  if (!std::regex_search(location, found, std::regex("[?&]code=([0-9a-f-]+)"))) return "";
  return found[1];
}

inline std::string issue_code(LoopbackMcp& mcp, const std::string& client_id, bool read_only,
                              const std::string& redirect = kRedirect) {
  auto code = new_pairing_code(mcp, read_only);
  auto reply =
      exchange(mcp.port(), "POST", "/oauth/authorize", authorize_form(client_id, code, redirect));
  EXPECT_TRUE(reply && reply->status == 302) << (reply ? reply->body : "closed");
  return reply ? code_of(*reply) : "";
}

inline std::string code_exchange_form(const std::string& client_id, const std::string& code,
                                      const std::string& verifier = kVerifier,
                                      const std::string& redirect = kRedirect) {
  return "grant_type=authorization_code&code=" + form_urlencode(code) +
         "&redirect_uri=" + form_urlencode(redirect) + "&client_id=" + form_urlencode(client_id) +
         "&code_verifier=" + form_urlencode(verifier);
}

struct Tokens {
  std::string client_id;
  std::string access;
  std::string refresh;
};

inline Tokens sign_in(LoopbackMcp& mcp, bool read_only = false) {
  Tokens tokens;
  tokens.client_id = register_client_id(mcp);
  auto code = issue_code(mcp, tokens.client_id, read_only);
  auto reply =
      exchange(mcp.port(), "POST", "/oauth/token", code_exchange_form(tokens.client_id, code));
  EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "closed");
  // An error body has no token fields to convert, so the caller gets the client id with both
  // tokens empty.
  if (!reply || reply->status != 200) return tokens;
  tokens.access = reply->json()["access_token"];
  tokens.refresh = reply->json()["refresh_token"];
  return tokens;
}

inline std::string bearer(const std::string& token) {
  return "Host: 127.0.0.1:7317\r\nAuthorization: Bearer " + token + "\r\n";
}

}  // namespace nolm::mcp::testing

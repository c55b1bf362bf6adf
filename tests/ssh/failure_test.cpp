// The failure record as the interface reads it, and as one text.
#include "ssh/failure.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nolm::ssh {
namespace {

// Compares the exact text of a failure record in its JSON forms and as a plain explanation.
// to_json gives an object whose keys come out sorted by name, while json::to_string writes a Fix
// with its fields in a set order. explain_ssh_failure starts from the message and adds the advice
// that goes with the Fix, if there is any.
TEST(SshFailureRecord, JsonForms) {
  // With no Fix the key is still written, as null, so a reader finds both keys.
  EXPECT_EQ(to_json(failure("m")).dump(), R"({"fix":null,"message":"m"})");
  SshFailure trust{"m", fix::TrustHost{"box", "ED25519", "SHA256:x"}};
  EXPECT_EQ(
      to_json(trust).dump(),
      R"({"fix":{"fingerprint":"SHA256:x","host":"box","keyType":"ED25519","kind":"trust_host"},"message":"m"})");
  EXPECT_EQ(to_json(SshFailure{"m", fix::Copy{"c"}}).dump(),
            R"({"fix":{"command":"c","kind":"copy"},"message":"m"})");
  EXPECT_EQ(to_json(SshFailure{"m", fix::Install{}}).dump(),
            R"({"fix":{"kind":"install"},"message":"m"})");
  // Written directly (a record holding a fix), "kind" comes first.
  EXPECT_EQ(json::to_string(Fix{fix::TrustHost{"box", "ED25519", "SHA256:x"}}),
            R"({"kind":"trust_host","host":"box","keyType":"ED25519","fingerprint":"SHA256:x"})");
  EXPECT_EQ(json::to_string(Fix{fix::NewAddress{}}), R"({"kind":"new_address"})");
}

TEST(SshFailureRecord, ExplainedForEachFix) {
  const std::string login = "ssh -p 2222 me@box";
  EXPECT_EQ(explain_ssh_failure(failure("Could not reach box: x", false), login),
            "Could not reach box: x");
  // The command goes on a line of its own, indented by two spaces.
  EXPECT_EQ(explain_ssh_failure(SshFailure{"m:", fix::Copy{"ssh-copy-id box"}}, login),
            "m:\n  ssh-copy-id box");
  // The login string is put into the advice as given, port included, so the user's own run reaches
  // the same host and port.
  EXPECT_EQ(explain_ssh_failure(SshFailure{"This machine has never connected to box.",
                                           fix::TrustHost{"box", "ED25519", "SHA256:abc"}},
                                login),
            "This machine has never connected to box. Its ED25519 key is SHA256:abc. If that is "
            "right, run `ssh -p 2222 me@box` once in a terminal to trust it, then add it again.");
  EXPECT_EQ(explain_ssh_failure(SshFailure{"Nolm isn't installed on box.", fix::Install{}}, login),
            "Nolm isn't installed on box. Add it from the app's Settings \u2192 Servers, which can "
            "install it.");
  // A new address adds no advice: the text is the message alone.
  EXPECT_EQ(explain_ssh_failure(SshFailure{"m", fix::NewAddress{}}, login), "m");
}

}  // namespace
}  // namespace nolm::ssh

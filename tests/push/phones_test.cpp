// "push.json": its list edits, the two commands' checks, the name lookups
// against the fake push service, and a file that does not read.

#include "push/phones.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "push/push_service.h"
#include "push_fixture.h"

namespace nolm::push {
namespace {

using namespace testing;

// These tests cover the phone list at two levels. The PhoneLists tests call the pure list edits on
// values in memory, while the Registrations tests go through the commands, which check their
// input, rewrite the file and start a name lookup in the background. Because register_phone
// returns before that lookup ends, a test waits with eventually for an effect, or with wait_quiet
// before claiming that nothing more was asked. List order matters throughout: the newest
// registration stands last, and of two phones with one name the later one stays.
Phone phone(std::string h, std::string tag, std::optional<std::string> device = std::nullopt) {
  return {std::move(h), std::move(tag), {}, std::move(device)};
}

TEST(PhoneLists, AddApplyAndDedup) {
  Phones list = {phone("A", "t1", "Pixel"), phone("B", "t2")};
  add_phone(list, "A", "t3", {"question"});  // same handle: name kept, moved to the end
  EXPECT_EQ(list, (Phones{phone("B", "t2"), {"A", "t3", {"question"}, "Pixel"}}));
  add_phone(list, "C", "t3", {});  // the tag taken over: A goes, its name with it
  EXPECT_EQ(list, (Phones{phone("B", "t2"), phone("C", "t3")}));

  // Names are applied in order, so B ends as "New", and C is then removed. Z is in neither list
  // and is passed over both as a rename and as a removal.
  apply_phone_changes(list, {{"B", "Old"}, {"B", "New"}, {"Z", "Nobody"}}, {"C", "Z"});
  EXPECT_EQ(list, (Phones{phone("B", "t2", "New")}));

  // Phones 1 and 4 share the name "P", so the earlier one goes. Phones 2 and 5 have no name and
  // are not treated as equal to each other.
  Phones named = {phone("1", "a", "P"), phone("2", "b"), phone("3", "c", "Q"), phone("4", "d", "P"),
                  phone("5", "e")};
  dedup_phones(named);
  EXPECT_EQ(named,
            (Phones{phone("2", "b"), phone("3", "c", "Q"), phone("4", "d", "P"), phone("5", "e")}));
}

// An empty "off" is still written, while a missing device leaves its key out. Keys keep the order
// handle, tag, off, device, and no line break ends the text.
TEST(PhoneLists, TheFileForm) {
  Phones list = {phone("A", "t1"), {"B", "t2", {"done"}, "Pixel"}};
  EXPECT_EQ(phones_file_text(list),
            "[\n  {\n    \"handle\": \"A\",\n    \"tag\": \"t1\",\n    \"off\": []\n  },\n"
            "  {\n    \"handle\": \"B\",\n    \"tag\": \"t2\",\n    \"off\": [\n      \"done\"\n"
            "    ],\n    \"device\": \"Pixel\"\n  }\n]");
}

class Registrations : public PushTest {};

TEST_F(Registrations, ChecksTheHandleAndTagBeforeAnything) {
  plan_lookups(Json::array({answer(200, {{"phone", "Pixel"}})}));
  struct Case {
    std::string handle, tag;
  } refused[] = {
      {handle("") + std::string(509, 'x'), "t"},  // 513 bytes
      {"abcd-no-prefix", "t"},
      {handle("x"), ""},
      {handle("x"), std::string(65, 't')},
      {std::string(kHandlePrefix).substr(0, 3), "t"},
  };
  for (const auto& c : refused) {
    auto r = run(register_phone(c.handle, c.tag, std::nullopt));
    ASSERT_FALSE(r) << c.handle;
    EXPECT_EQ(r.error(), "not a push handle");
    // The check comes before any write, so a refused registration does not even create the file.
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
  // The prefix alone, a one-byte tag, and the longest of each.
  ASSERT_TRUE(run(register_phone(handle(""), "t", std::nullopt)));
  ASSERT_TRUE(run(register_phone(handle("") + std::string(508, 'y'), std::string(64, 'u'), {})));
  // Both lookups answer "Pixel", so one of the two entries may be dropped as a duplicate. The
  // check that follows therefore reads only index 0, which exists either way.
  ASSERT_TRUE(eventually([&] { return looked_up().size() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(file_json()[0]["off"], Json::array()) << "no \"off\" is stored as []";
}

// Waiting for the name makes the log cover the background lookup as well, and means the file's
// mode is checked after the lookup has rewritten it, not just after the first write.
TEST_F(Registrations, TheFileIsTheUsersAloneAndNoHandleIsLogged) {
  plan_lookups(Json::array({answer(200, {{"phone", "Pixel"}})}));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      run(register_phone(handle("secret-handle"), "srv1", std::vector<std::string>{"question"})));
  ASSERT_TRUE(eventually([&] { return file_text().find("Pixel") != std::string::npos; },
                         std::chrono::seconds(30)));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("secret-handle"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Read and write for the owner, nothing for the group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_json(), Json::parse(R"([{"handle":")" + handle("secret-handle") +
                                     R"(","tag":"srv1","off":["question"],"device":"Pixel"}])"));
  // The lookup asked with the handle alone and no credential.
  auto asked = site_.requests("POST /api/push/phone");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Json::parse(asked[0]["body"].get<std::string>()),
            Json({{"handle", handle("secret-handle")}}));
  EXPECT_TRUE(asked[0]["authorization"].is_null());
}

// Waiting for each name before the next registration keeps lookups from overlapping. Answers are
// handed out by arrival, so two at once could swap "Pixel" and "Other".
TEST_F(Registrations, ANewTagHolderReplacesAndAKnownNameNeedsNoLookup) {
  plan_lookups(Json::array({answer(200, {{"phone", "Pixel"}}), answer(200, {{"phone", "Other"}}),
                            answer(200, Json::object())}));
  ASSERT_TRUE(run(register_phone(handle("A"), "T", {})));
  ASSERT_TRUE(eventually([&] { return file_text().find("Pixel") != std::string::npos; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(run(register_phone(handle("B"), "U", {})));
  ASSERT_TRUE(eventually([&] { return file_text().find("Other") != std::string::npos; },
                         std::chrono::seconds(30)));
  // A again under another tag: its name is kept, it moves to the end, and
  // nobody is asked.
  ASSERT_TRUE(run(register_phone(handle("A"), "V", {})));
  // A lookup would run in the background, so its absence can be claimed only after the fake has
  // gone quiet. The count stays at the two earlier ones.
  site_.wait_quiet();
  EXPECT_EQ(looked_up(), (std::vector<std::string>{handle("A"), handle("B")}));
  EXPECT_EQ(file_json(), Json::parse(R"([{"handle":")" + handle("B") +
                                     R"(","tag":"U","off":[],"device":"Other"},{"handle":")" +
                                     handle("A") + R"(","tag":"V","off":[],"device":"Pixel"}])"));

  // C takes A's tag over: A goes with its name, and C is looked up.
  ASSERT_TRUE(run(register_phone(handle("C"), "V", {})));
  ASSERT_TRUE(eventually([&] { return looked_up().size() == 3; }, std::chrono::seconds(30)));
  site_.wait_quiet();
  EXPECT_EQ(looked_up().back(), handle("C"));
  // The third planned answer holds no name, so C is stored without a device and does not inherit
  // A's "Pixel".
  EXPECT_EQ(file_json()[1],
            Json::parse(R"({"handle":")" + handle("C") + R"(","tag":"V","off":[]})"));
  EXPECT_EQ(file_json().size(), 2u);
}

TEST_F(Registrations, UnregisteringRewritesEvenWhenNothingMatched) {
  // The entry has an unknown key "x" and no "off". After the rewrite "x" is gone and "off" is an
  // empty list, which shows that the file was written although no handle matched.
  write_phones(Json::array({{{"handle", handle("A")}, {"tag", "T"}, {"device", "P"}, {"x", 1}}}));
  ASSERT_TRUE(run(unregister_phone("nobody")));
  EXPECT_EQ(file_json(), Json::parse(R"([{"handle":")" + handle("A") +
                                     R"(","tag":"T","off":[],"device":"P"}])"));
  ASSERT_TRUE(run(unregister_phone(handle("A"))));
  // Removing the last phone leaves an empty list, not a missing file.
  EXPECT_EQ(file_text(), "[]");
}

TEST_F(Registrations, AFileThatDoesNotReadIsLeftAsItIs) {
  // Three ways not to read: text that is not JSON, an entry without its tag, and a single object
  // where a list is expected.
  for (std::string bad : {"{not json", R"([{"handle":"x"}])", R"({"handle":"x","tag":"y"})"}) {
    // Creates the home folder, which has to exist before the bad text can be written into it.
    write_phones(Json::array());
    nolm::testing::write_file(file(), bad);
    auto r = run(register_phone(handle("A"), "T", {}));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("push.json could not be read: ")) << r.error();
    // Unregistering refuses too. Writing a fresh list here would lose whatever the unreadable file
    // still holds.
    EXPECT_FALSE(run(unregister_phone(handle("A"))));
    EXPECT_EQ(file_text(), bad);
    EXPECT_TRUE(run(load_phones()).empty()) << "the sender reads it as empty";
    run(refresh_phone_names());
    EXPECT_EQ(file_text(), bad);
  }
  // Neither the refused registrations nor the refreshes asked the service anything.
  EXPECT_TRUE(looked_up().empty());
}

// Six of the seven phones have no name and are asked one by one in file order, so the six answers
// match them in turn; "named" is skipped. Only 410 means gone: an overlong name, a 500 and a body
// that is not JSON leave their entries as they were.
TEST_F(Registrations, LookupsLearnNamesAndDropGonePhones) {
  write_phones(Json::array({{{"handle", handle("gone")}, {"tag", "1"}},
                            {{"handle", handle("long")}, {"tag", "2"}},
                            {{"handle", handle("fail")}, {"tag", "3"}},
                            {{"handle", handle("named")}, {"tag", "4"}, {"device", "Known"}},
                            {{"handle", handle("first")}, {"tag", "5"}},
                            {{"handle", handle("second")}, {"tag", "6"}},
                            {{"handle", handle("text")}, {"tag", "7"}}}));
  plan_lookups(Json::array({answer(410), answer(200, {{"phone", std::string(65, 'n')}}),
                            answer(500), answer(200, {{"phone", "Same"}}),
                            answer(200, {{"phone", "Same"}}), answer(200, "not json")}));
  run(refresh_phone_names());
  EXPECT_EQ(looked_up(),
            (std::vector<std::string>{handle("gone"), handle("long"), handle("fail"),
                                      handle("first"), handle("second"), handle("text")}));
  Json handles = Json::array();
  for (const Json& p : file_json()) handles.push_back(p["handle"]);
  // "first" learned the name "Same" and was dropped once "second" learned it too. With "gone" also
  // removed, five of seven remain, and "second" now stands at index 3.
  EXPECT_EQ(handles, Json({handle("long"), handle("fail"), handle("named"), handle("second"),
                           handle("text")}));
  EXPECT_EQ(file_json()[3]["device"], "Same");
  EXPECT_FALSE(file_json()[0].contains("device"));
}

TEST_F(Registrations, AnUnreachableServiceTeachesNothing) {
  write_phones(Json::array({{{"handle", handle("A")}, {"tag", "1"}}}));
  // 300 ms against an answer 3000 ms late, so "Late" must not be stored.
  set_push_limits({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  plan_lookups(Json::array({answer(200, {{"phone", "Late"}}, 3000)}));
  run(refresh_phone_names());
  set_push_limits({});
  EXPECT_FALSE(file_json()[0].contains("device"));
  // Replaces the fixture's account URL until the test ends, with a port the fake does not serve.
  // Failing to connect must leave the entry alone just as a timeout does.
  ScopedEnv nowhere("NOLM_ACCOUNT_URL", "https://127.0.0.1:1");
  run(refresh_phone_names());
  EXPECT_FALSE(file_json()[0].contains("device"));
}

}  // namespace
}  // namespace nolm::push

// The secrets folder: the name rule, the saved values as listed, the
// always-list and alias map with their damaged files, the texts agents are
// given, the start step and the sweep of one-time files.

#include "secrets/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "json/codec.h"
#include "runtime/runtime.h"
#include "secrets/secret_cards.h"
#include "secrets/secret_start.h"
#include "secrets/secret_texts.h"
#include "store/data_dir.h"
#include "store/secret_masking.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::secrets {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using runtime::block_on;

// Exercises the secrets folder under a temporary NOLM_HOME, mostly by writing files directly,
// running one store call to its end with block_on, and then checking the bytes, permissions or
// answers. The saved values, the always-list, the aliases and the one-time files are separate
// entries in that folder, while open cards and remembered values also live in process-wide memory.
// The fixture therefore clears that memory on both sides of a test. The tests of names and texts
// need no folder and run without the fixture.
constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

class SecretStore : public ::testing::Test {
 protected:
  SecretStore() : env_("NOLM_HOME", home_.path().c_str()) {
    // The members are built before this body runs, so NOLM_HOME already names the temporary folder
    // when the remembered data folder is dropped, and the next lookup finds the new one.
    store::forget_data_dir_for_tests();
    forget_pending_secrets_for_tests();
    store::forget_secret_values_for_tests();
  }
  ~SecretStore() override {
    forget_pending_secrets_for_tests();
    store::forget_secret_values_for_tests();
    store::forget_data_dir_for_tests();
  }
  fs::path dir() const { return home_ / "secrets"; }
  // Writes straight to disk, past the store's own calls, so tests can also plant names that the
  // store would refuse.
  void save(const std::string& name, const std::string& value) {
    fs::create_directories(dir() / "saved");
    write_file(dir() / "saved" / name, value);
  }
  // Sets the file's modification time `age` before `now`.
  static void age(const fs::path& file, std::chrono::system_clock::time_point now,
                  std::chrono::seconds age) {
    // Split into whole seconds and the remaining nanoseconds: 1.5 s becomes 1 and 500000000.
    // Access and modification time get the same value. A negative age puts the file's time after
    // now.
    auto at = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch());
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = at.count() / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = at.count() % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  // Must stay declared before env_, whose initializer reads this folder's path; members are built
  // in declaration order and destroyed in reverse.
  TempDir home_;
  ScopedEnv env_;
};

TEST(SecretNames, TheRuleAndItsMessage) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limits are tested from both sides: 64 characters pass and 65 do not, a digit may follow
  // the first character but not be it, and a letter outside ASCII is refused. Both functions must
  // agree on each name.
  const Case cases[] = {
      {"GITHUB_TOKEN", true}, {"_", true},         {std::string(64, 'A'), true},
      {"a1_b2", true},        {"", false},         {std::string(65, 'A'), false},
      {"1PASS", false},       {"MY-TOKEN", false}, {"MY TOKEN", false},
      {"CL\xc3\x89", false},  {" TOKEN", false},   {".hidden", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_secret_name(c.name), c.ok);
    EXPECT_EQ(check_secret_name(c.name).has_value(), c.ok);
  }
  EXPECT_EQ(check_secret_name("MY-TOKEN").error(),
            "name the secret like an environment variable, such as GITHUB_TOKEN: letters, digits "
            "and _, not \"MY-TOKEN\"");
}

TEST_F(SecretStore, SavedSecretsAreListedByNameWithTheirTimesAndAlwaysFlags) {
  save("B_KEY", "value-b");
  save("A", "value-a");
  save("AB", "value-ab");
  write_file(dir() / "saved" / ".0b8c7d3e-tmp.tmp", "half");  // a write in progress
  write_file(dir() / "saved" / "not-a-name", "x");
  // The link's target does not exist. The entry is still listed by its name, with an empty time,
  // so one unreadable file does not fail the whole list.
  fs::create_symlink(dir() / "saved" / "gone", dir() / "saved" / "DANGLING");
  // A time of 1.5 s past a whole second shows three fraction digits.
  timespec times[2] = {{1767225600, 500000000}, {1767225600, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / "saved" / "A").c_str(), times, 0), 0);
  ASSERT_TRUE(block_on(set_always("AB", true)));

  auto listed = block_on(list_saved_secrets());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& s : *listed) names.push_back(s.name);
  // The list is sorted by name, which the indexes below rely on: 0 is A, 1 is AB, 2 is B_KEY and 3
  // is DANGLING. The temporary file and the name with hyphens are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "AB", "B_KEY", "DANGLING"}));
  EXPECT_EQ((*listed)[0].modified, "2026-01-01T00:00:00.500+00:00");
  EXPECT_FALSE((*listed)[0].always);
  EXPECT_TRUE((*listed)[1].always);
  EXPECT_EQ((*listed)[3].modified, "") << "its time cannot be read";
  EXPECT_TRUE((*listed)[2].modified.ends_with("+00:00"));

  // Files and folders are private.
  EXPECT_EQ(fs::status(dir() / "always.json").permissions() & fs::perms::all, kPrivateFile);
  // save() made this folder with whatever mode the umask left, so the owner-only mode has to hold
  // after the store's calls, not just for folders they create.
  EXPECT_EQ(fs::status(dir() / "saved").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SecretStore, AlwaysListAndAliasesRewriteTheirFilesWhole) {
  ASSERT_TRUE(block_on(set_always("B", true)));
  ASSERT_TRUE(block_on(set_always("A", true)));
  ASSERT_TRUE(block_on(set_always("B", true)));
  // Adding B, A and then B again gives a sorted list without a repeat. Taking out C, which is not
  // in it, succeeds and changes nothing.
  EXPECT_EQ(read_file(dir() / "always.json"), R"(["A","B"])");
  ASSERT_TRUE(block_on(set_always("C", false)));
  EXPECT_EQ(read_file(dir() / "always.json"), R"(["A","B"])");
  ASSERT_TRUE(block_on(set_always("A", false)));
  EXPECT_EQ(block_on(load_always()), std::vector<std::string>{"B"});

  ASSERT_TRUE(block_on(set_alias("GITHUB_TOKEN", "GH_TOKEN")));
  ASSERT_TRUE(block_on(set_alias("GH_TOKEN", "OTHER")));
  ASSERT_TRUE(block_on(set_alias("AWS", "AWS_KEY")));
  // Aliases are stored as given and chains are not resolved: GITHUB_TOKEN still points to GH_TOKEN
  // although GH_TOKEN itself points to OTHER. Keys are written in sorted order.
  EXPECT_EQ(read_file(dir() / "aliases.json"),
            R"({"AWS":"AWS_KEY","GH_TOKEN":"OTHER","GITHUB_TOKEN":"GH_TOKEN"})");
  ASSERT_TRUE(block_on(set_alias("AWS", "AWS")));  // to itself: removed
  ASSERT_TRUE(block_on(set_alias("GH_TOKEN", std::nullopt)));
  EXPECT_EQ(read_file(dir() / "aliases.json"), R"({"GITHUB_TOKEN":"GH_TOKEN"})");
  // Removes by target, not by alias name. With the last alias gone the file holds an empty object
  // and is not deleted.
  ASSERT_TRUE(block_on(drop_aliases_to("GH_TOKEN")));
  EXPECT_EQ(read_file(dir() / "aliases.json"), "{}");
}

// Changes of one file at once never lose each other.
TEST_F(SecretStore, ConcurrentAlwaysChangesAllLand) {
  auto& rt = runtime::Runtime::global();
  std::vector<std::future<Result<>>> changes;
  // Each change reads the list, adds one name and writes the whole file again. Two that overlapped
  // unguarded could both start from the same list, and the later write would drop the other's
  // name. The names differ, so 24 entries prove that none was lost.
  for (int i = 0; i < 24; ++i)
    changes.push_back(boost::asio::co_spawn(
        rt.executor(), set_always("N" + std::to_string(i), true), boost::asio::use_future));
  for (auto& c : changes) ASSERT_TRUE(c.get());
  EXPECT_EQ(block_on(load_always()).size(), 24u);
}

// A damaged file reads as empty but is kept, once, before a write replaces it.
TEST_F(SecretStore, DamagedAlwaysAndAliasFilesAreKeptBesideThemselves) {
  fs::create_directories(dir());
  for (const char* file : {"always.json", "aliases.json"}) {
    SCOPED_TRACE(file);
    write_file(dir() / file, R"({"not": [the right shape)");
  }
  // Both files are read before they are written, so the damaged bytes must survive a read and then
  // a write that replaces the original.
  EXPECT_TRUE(block_on(load_always()).empty());
  EXPECT_TRUE(block_on(load_aliases()).empty());
  ASSERT_TRUE(block_on(set_always("A", true)));
  ASSERT_TRUE(block_on(set_alias("X", "A")));
  for (const char* file : {"always.json", "aliases.json"}) {
    const fs::path copy = dir() / (std::string(file) + ".damaged");
    EXPECT_EQ(read_file(copy), R"({"not": [the right shape)") << file;
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, kPrivateFile);
  }
  EXPECT_EQ(read_file(dir() / "always.json"), R"(["A"])");
  // An array of something else than texts is damaged too.
  write_file(dir() / "always.json", "[1,2]");
  // By now the file had been valid again, so this is new damage: the read alone keeps a copy, and
  // that copy takes the place of the earlier one.
  EXPECT_TRUE(block_on(load_always()).empty());
  EXPECT_EQ(read_file(dir() / "always.json.damaged"), "[1,2]");
}

TEST_F(SecretStore, AWriteLeavesNoTemporaryAndFailsNamingThePath) {
  fs::create_directories(dir() / "saved");
  ASSERT_TRUE(block_on(write_secret_file(dir() / "saved" / "K", "v1")));
  ASSERT_TRUE(block_on(write_secret_file(dir() / "saved" / "K", "v2")));
  EXPECT_EQ(read_file(dir() / "saved" / "K"), "v2");
  EXPECT_EQ(fs::status(dir() / "saved" / "K").permissions() & fs::perms::all, kPrivateFile);
  // Two writes to K must leave one entry; a temporary left behind would make it two.
  size_t entries = 0;
  for (auto it = fs::directory_iterator(dir() / "saved"); it != fs::directory_iterator(); ++it)
    ++entries;
  EXPECT_EQ(entries, 1u);
  // A folder with something in it stands where the file should go, so a file cannot be renamed
  // over it and the write has to fail.
  fs::create_directories(dir() / "saved" / "FOLDER" / "inside");
  auto failed = block_on(write_secret_file(dir() / "saved" / "FOLDER", "v"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().starts_with("could not write " + (dir() / "saved" / "FOLDER").string()))
      << failed.error();
}

TEST(SecretTexts, ClosestSavedName) {
  struct Case {
    std::string requested;
    std::vector<std::string> saved;
    std::optional<std::string> closest;
  };
  // AWS_KEY shares two of the three words of AWS_SECRET_KEY, and 2/3 is close enough. One word of
  // three, STRIPE against STRIPE_LIVE_KEY, is not. At one of two the ratio alone does not decide:
  // STRIPE finds STRIPE_LIVE, but TOKEN does not find GH_TOKEN.
  const Case cases[] = {
      {"GITHUB_API_TOKEN", {"GITHUB_TOKEN", "GH_TOKEN"}, "GITHUB_TOKEN"},
      {"AWS_KEY", {"AWS_SECRET_KEY"}, "AWS_SECRET_KEY"},
      {"AWS_KEY", {"OPENAI_KEY"}, std::nullopt},
      {"X", {"X_TOKEN", "X"}, "X"},  // itself, whatever else
      // Equal scores: the shorter wins; equal lengths: the later one.
      {"A_B_C_D", {"A_B_C_LONGER", "A_B_C_E"}, "A_B_C_E"},
      {"A_B_C_D", {"A_B_C_E", "A_B_C_F"}, "A_B_C_F"},
      {"STRIPE", {"STRIPE_LIVE"}, "STRIPE_LIVE"},
      {"STRIPE", {"STRIPE_LIVE_KEY"}, std::nullopt},
      {"A__B", {"A_B_C_D"}, "A_B_C_D"},  // the words A and B only: 2/4
      {"TOKEN", {"GH_TOKEN"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(closest_saved_name(c.requested, c.saved), c.closest);
  }
  // Takes the requested name already split into words, but the saved name whole. Two thirds has no
  // exact float, hence the comparison with a tolerance.
  auto score = word_overlap({"AWS", "KEY"}, "AWS_SECRET_KEY");
  EXPECT_FLOAT_EQ(score.score, 2.0f / 3.0f);
}

TEST(SecretTexts, LinksAndOptionalTexts) {
  for (std::optional<std::string> ok :
       {std::optional<std::string>(), std::optional<std::string>("http://"),
        std::optional<std::string>("https://x.example/keys")}) {
    EXPECT_TRUE(check_secret_url(ok));
  }
  for (const char* bad : {"HTTPS://x.example", "ftp://x.example", "x.example"}) {
    EXPECT_EQ(check_secret_url(std::string(bad)).error(), "--url takes an http or https link");
  }
  // Text of nothing but spaces counts as absent; otherwise the ends are trimmed and inner spaces
  // stay.
  EXPECT_EQ(trim_optional_text("   "), std::nullopt);
  EXPECT_EQ(trim_optional_text(" a b "), "a b");
  EXPECT_EQ(trim_optional_text(std::nullopt), std::nullopt);
}

TEST(SecretTexts, AgentTextsNameTheFileNeverTheValue) {
  // The two flags choose what is said about the value's life: both false gives the one-time text,
  // both true says agents may use it without asking, and true then false says the user hands it
  // over with one click.
  auto given = secret_given_text("GH", "/d/secrets/once/GH-1", false, false);
  EXPECT_TRUE(
      given.starts_with("The user gave you GH through Nolm's secret card. Its value is in "
                        "the file /d/secrets/once/GH-1, readable only by this user. It "
                        "is one-time: the file is deleted after 24 hours. Use it inside"))
      << given;
  EXPECT_NE(given.find("like GH=\"$(cat /d/secrets/once/GH-1)\" <command>."), std::string::npos);
  EXPECT_TRUE(given.ends_with("Carry on with what you needed it for."));
  EXPECT_NE(secret_given_text("GH", "/p", true, true)
                .find("It is saved on this machine as GH and agents may use it without asking: a "
                      "later `nolm secret request GH` answers with its path at once, no card."),
            std::string::npos);
  EXPECT_NE(secret_given_text("GH", "/p", true, false)
                .find("It is saved on this machine as GH: a later `nolm secret request GH` lets "
                      "the user hand it over in one click."),
            std::string::npos);
  EXPECT_TRUE(remote_secret_given_text("GH", "/p")
                  .starts_with("The user gave you GH from your bot's machine. Its value is in the "
                               "file /p here, readable "
                               "only by this user, and deleted after 24 hours. Ask with `nolm "
                               "secret request GH` again"));
  EXPECT_EQ(secret_declined_text("GH"),
            "The user declined the secret card for GH. Don't ask for it in chat. Carry on without "
            "it, or say what you can't do without it and stop.");
  // The value's place is given as it is, whatever its folder's name holds.
  struct Filled {
    std::string text, path;
  };
  // These paths contain what looks like a placeholder. If the name were filled in after the path,
  // "/home/{name}/s" would come out as "/home/GH/s" and the agent would be sent to a file that is
  // not there.
  for (const Filled& c : {
           Filled{secret_given_text("GH", "/home/{name}/s", false, false), "/home/{name}/s"},
           Filled{secret_given_text("GH", "/x/{path}", true, true), "/x/{path}"},
           Filled{remote_secret_given_text("GH", "/home/{name}/r"), "/home/{name}/r"},
       }) {
    EXPECT_NE(c.text.find("the file " + c.path), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("like GH=\"$(cat " + c.path + ")\" <command>."), std::string::npos)
        << c.text;
  }
  auto once = once_file_name("GH");
  // Three characters for "GH-" and 32 lower-case hex digits, 35 in all; the search below starts at
  // index 3 to skip the name and the hyphen.
  ASSERT_EQ(once.size(), 3u + 32u);
  EXPECT_TRUE(once.starts_with("GH-"));
  EXPECT_EQ(once.find_first_not_of("0123456789abcdef", 3), std::string::npos) << once;
}

TEST_F(SecretStore, TheSweepDeletesOneTimeFilesOnceADayOld) {
  fs::create_directories(dir() / "once" / "a-folder");
  // Taken once and also handed to the sweep as its clock. With the real clock, a second passing
  // during the test would push the 86399 s file over the limit.
  const auto now = std::chrono::system_clock::now();
  write_file(dir() / "once" / "YOUNG-1", "v");
  write_file(dir() / "once" / "OLD-1", "v");
  write_file(dir() / "once" / "FUTURE-1", "v");
  // The limit is 86400 s and includes that age: one second less is kept, exactly a day is deleted.
  // A time in the future counts as young, and a folder stays however old it is. Ages are set after
  // the writes, because writing renews the modification time.
  age(dir() / "once" / "YOUNG-1", now, std::chrono::seconds(86399));
  age(dir() / "once" / "OLD-1", now, std::chrono::seconds(86400));
  age(dir() / "once" / "a-folder", now, std::chrono::seconds(200000));
  age(dir() / "once" / "FUTURE-1", now, std::chrono::seconds(-60));
  SweepOptions options;
  options.now = [now] { return now; };
  block_on(sweep_once_pass(options));
  EXPECT_TRUE(fs::exists(dir() / "once" / "YOUNG-1"));
  EXPECT_FALSE(fs::exists(dir() / "once" / "OLD-1"));
  EXPECT_TRUE(fs::exists(dir() / "once" / "FUTURE-1"));
  EXPECT_TRUE(fs::is_directory(dir() / "once" / "a-folder"));
}

TEST_F(SecretStore, TheStartRemembersStoredValuesReadsTheCardsAndSweeps) {
  // Missing folders are passed over quietly.
  SweepOptions idle;
  // A period of a year keeps a second pass from running during the test, so what is deleted below
  // is the work of a start's first pass.
  idle.period = std::chrono::hours(24 * 365);
  block_on(load_secret_values(idle));
  EXPECT_FALSE(store::mask_secret_values("nothing here").changed);

  fs::create_directories(dir() / "saved" / "a-folder");
  fs::create_directories(dir() / "once");
  write_file(dir() / "saved" / "API_KEY", "sk-saved-123456");
  write_file(dir() / "once" / "TOKEN-1", "tok-once-987654");
  // Five characters, too short to be masked, so it must come through in the text below.
  write_file(dir() / "saved" / "SHORT", "abc12");
  write_file(dir() / "once" / "STALE-1", "stale-value-1");
  age(dir() / "once" / "STALE-1", std::chrono::system_clock::now(), std::chrono::hours(25));
  // An open card: in the list, and asked in its session's log.
  const auto card = records::new_agent_event(
      "s1", records::HarnessKind::Kind::ClaudeCode, 0, std::nullopt, std::nullopt,
      records::SecretRequested{.request_id = "r", .name = "N", .reason = "why"});
  // Written directly to disk, so the list in memory stays empty until the start reads the file.
  write_file(dir() / "pending.json", json::to_string(std::vector{card}));
  fs::create_directories(dir().parent_path() / "sessions");
  write_file(dir().parent_path() / "sessions" / "s1.jsonl", json::to_string(card) + "\n");
  // The sweep's first pass runs as the start ends.
  block_on(load_secret_values(idle));
  auto masked = store::mask_secret_values("use sk-saved-123456, tok-once-987654 and abc12");
  EXPECT_EQ(masked.text, "use " + std::string(store::kSecretMask) + ", " +
                             std::string(store::kSecretMask) + " and abc12");
  ASSERT_EQ(pending_secrets_snapshot().size(), 1u);
  // The start returns without waiting for the sweep, so the deletion may come a little later. The
  // wait's own answer is not used; the check after it decides.
  nolm::testing::eventually([&] { return !fs::exists(dir() / "once" / "STALE-1"); });
  EXPECT_FALSE(fs::exists(dir() / "once" / "STALE-1"));
}

}  // namespace
}  // namespace nolm::secrets

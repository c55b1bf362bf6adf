// The open secret cards in "secrets/pending.json": how the file reads, and
// dropping one session's cards.

#include "secrets/secret_cards.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::secrets {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

records::AgentEvent card(const std::string& session, const std::string& name) {
  records::SecretRequested asked{.request_id = "r-" + name, .name = name, .reason = "deploy"};
  return records::new_agent_event(session, records::HarnessKind::Kind::ClaudeCode, 0, std::nullopt,
                                  std::nullopt, std::move(asked));
}

class SecretCards : public ::testing::Test {
 protected:
  SecretCards() : env_("NOLM_HOME", home_.path().c_str()) {
    store::forget_data_dir_for_tests();
    forget_pending_secrets_for_tests();
    fs::create_directories(home_ / "secrets");
  }
  ~SecretCards() override {
    forget_pending_secrets_for_tests();
    store::forget_data_dir_for_tests();
  }
  fs::path file() const { return home_ / "secrets" / "pending.json"; }
  Result<std::vector<records::AgentEvent>> load() { return runtime::block_on(load_pending()); }

  TempDir home_;
  ScopedEnv env_;
};

TEST_F(SecretCards, MissingEmptyAndBrokenFilesReadAsNoCards) {
  for (const char* text : {"", "[]", "[{\"id\":", "{\"cards\":[]}", "[] \n"}) {
    if (*text) write_file(file(), text);
    auto cards = load();
    ASSERT_TRUE(cards) << text << ": " << cards.error();
    EXPECT_TRUE(cards->empty()) << text;
  }
  fs::remove(file());
  fs::create_directories(file());  // a real read failure
  EXPECT_FALSE(load());
}

// A file damaged while cards are open takes none of them away: reading it
// answers the cards held, and the next save writes them back.
TEST_F(SecretCards, ADamagedFileLeavesTheOpenCardsHeld) {
  std::vector<records::AgentEvent> cards = {card("s1", "A"), card("s2", "B")};
  ASSERT_TRUE(runtime::block_on(save_pending(cards)));
  for (const char* text : {"[\"\xff\xfe\"]", "\xc3(", "[{\"id\":", "not json", "{\"cards\":[]}"}) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    auto read = load();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, cards);
    EXPECT_EQ(pending_secrets_snapshot(), cards);
    // The damaged bytes are kept beside it, private, before anything replaces it.
    const fs::path copy = file().string() + ".damaged";
    EXPECT_EQ(read_file(copy), text);
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  runtime::block_on(drop_secret_cards("s1"));
  EXPECT_EQ(read_file(file().string() + ".damaged"), "{\"cards\":[]}");
  auto left = load();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector{cards[1]});
}

TEST_F(SecretCards, DropKeepsOtherSessionsCardsInOrder) {
  std::vector<records::AgentEvent> cards = {card("s1", "A"), card("s2", "B"), card("s1", "C"),
                                            card("s3", "D")};
  ASSERT_TRUE(runtime::block_on(save_pending(cards)));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  runtime::block_on(drop_secret_cards("s1"));
  auto left = load();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector{cards[1], cards[3]}));
}

TEST_F(SecretCards, DropWithNothingToDropLeavesTheFileAlone) {
  // A damaged file is not replaced either: it reads as no cards.
  for (const char* text : {R"([{"id":"x","sessionId":"s2"}])", "not json"}) {
    write_file(file(), text);
    runtime::block_on(drop_secret_cards("s1"));
    EXPECT_EQ(read_file(file()), text);
  }
  fs::remove(file());
  runtime::block_on(drop_secret_cards("s1"));
  EXPECT_FALSE(fs::exists(file()));
}

// The list in memory is filled at start and then replaced only by a save
// that succeeds: a read leaves it alone, a write that fails too.
TEST_F(SecretCards, TheListInMemoryFollowsTheSaves) {
  std::vector<records::AgentEvent> cards = {card("s1", "A"), card("s2", "B")};
  write_file(file(), json::to_string(cards));
  ASSERT_TRUE(load());
  EXPECT_TRUE(pending_secrets_snapshot().empty()) << "a read fills nothing";
  fill_pending_cache(cards);
  EXPECT_EQ(pending_secrets_snapshot(), cards);
  write_file(file(), "[]");
  ASSERT_TRUE(load());
  EXPECT_EQ(pending_secrets_snapshot(), cards) << "a read replaces nothing";

  cards.push_back(card("s3", "C"));
  ASSERT_TRUE(runtime::block_on(save_pending(cards)));
  EXPECT_EQ(pending_secrets_snapshot(), cards);

  runtime::block_on(drop_secret_cards("s2"));
  EXPECT_EQ(pending_secrets_snapshot(), (std::vector{cards[0], cards[2]}));

  fs::remove(file());
  fs::create_directories(file() / "in-the-way");
  EXPECT_FALSE(runtime::block_on(save_pending({})));
  EXPECT_EQ(pending_secrets_snapshot(), (std::vector{cards[0], cards[2]}));
}

}  // namespace
}  // namespace nolm::secrets

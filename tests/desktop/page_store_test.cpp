// The desktop window's store of the page's items: the file it keeps in the
// data directory, the changes the page sends, and the script the page gets.
#include "desktop/page_store/page_store.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nolm::desktop {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::TempDir;
using nolm::testing::write_file;

TEST(PageStore, ChangesComeBackFromTheFileAtTheNextStart) {
  TempDir dir;
  const fs::path file = dir / "page-storage.json";
  {
    PageStore store(file);
    ASSERT_TRUE(store.load());
    for (const char* change : {R"({"set":"ulo.boatHeld","value":"[{\"key\":\"s\"}]"})",
                               R"({"set":"ulo.theme","value":"\"dark\""})",
                               R"({"set":"gone","value":"x"})", R"({"remove":"gone"})"})
      ASSERT_TRUE(store.apply(change)) << change;
    ASSERT_TRUE(store.unsaved());
    ASSERT_TRUE(store.save());
    EXPECT_FALSE(store.unsaved());
  }
  PageStore again(file);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.items(), (std::map<std::string, std::string>{{"ulo.boatHeld", R"([{"key":"s"}])"},
                                                               {"ulo.theme", "\"dark\""}}));
  // Read, it is the store: the engine's own storage is not taken over again.
  EXPECT_NE(again.page_script().find("if (false)"), std::string::npos);
}

TEST(PageStore, RefusesWhatIsNotAChange) {
  TempDir dir;
  PageStore store(dir / "page-storage.json");
  ASSERT_TRUE(store.load());
  for (const char* change : {"", "[]", R"({"set":"k"})", R"({"set":1,"value":"v"})",
                             R"({"remove":2})", R"({"clear":false})", "{}"})
    EXPECT_FALSE(store.apply(change)) << change;
  EXPECT_FALSE(store.unsaved());
  ASSERT_TRUE(store.apply(R"({"set":"a","value":"1"})"));
  ASSERT_TRUE(store.apply(R"({"clear":true})"));
  EXPECT_TRUE(store.items().empty());
}

// A missing file: the page takes over what the engine's storage held (an
// earlier version's items). A damaged one is kept beside itself and the
// store starts the same way, without writing over it until a change.
TEST(PageStore, AMissingOrDamagedFileStartsEmptyAndTakesTheEnginesItemsOver) {
  TempDir dir;
  const fs::path file = dir / "page-storage.json";
  PageStore missing(file);
  EXPECT_TRUE(missing.load());
  EXPECT_NE(missing.page_script().find("if (true)"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));

  for (const char* text : {"{not json", R"(["a"])", R"({"a":1})"}) {
    write_file(file, text);
    PageStore damaged(file);
    auto loaded = damaged.load();
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error(), "could not parse " + file.string() + ": not a JSON object of texts");
    EXPECT_TRUE(damaged.items().empty());
    EXPECT_NE(damaged.page_script().find("if (true)"), std::string::npos);
    EXPECT_EQ(read_file(fs::path(file.string() + ".damaged")), text);
    EXPECT_EQ(read_file(file), text);
  }
}

// The items go into the script as data: no text of theirs can end it.
TEST(PageStore, TheScriptCarriesTheItemsAsData) {
  TempDir dir;
  PageStore store(dir / "page-storage.json");
  ASSERT_TRUE(store.load());
  ASSERT_TRUE(store.apply(R"({"set":"__TAKE_OVER__","value":"\"});alert(1);//__ITEMS__"})"));
  const std::string script = store.page_script();
  EXPECT_NE(script.find(R"({"__TAKE_OVER__":"\"});alert(1);//__ITEMS__"})"), std::string::npos)
      << script;
  EXPECT_NE(script.find("if (false)"), std::string::npos);
}

}  // namespace
}  // namespace nolm::desktop

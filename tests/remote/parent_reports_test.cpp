// Dropping a session's parent reports: its owed entry, reports and acts go,
// the rest and unknown keys stay, and an unchanged file is not rewritten.

#include "remote/parent_reports.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "support/temp_dir.h"

namespace nolm::remote {
namespace {

using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

class ParentReportsTest : public ::testing::Test {
 protected:
  ParentReportsTest() : env_("NOLM_HOME", home_.path().c_str()) {
    store::forget_data_dir_for_tests();
  }
  ~ParentReportsTest() override { store::forget_data_dir_for_tests(); }
  fs::path file() const { return home_ / "parent-reports.json"; }
  Result<> drop(const char* id) { return runtime::block_on(drop_parent_reports(id)); }

  TempDir home_;
  ScopedEnv env_;
};

TEST_F(ParentReportsTest, DropsEverythingTheSessionOwes) {
  write_file(file(), R"({"owed":["a","b","a"],"pending":[
    {"id":"1","child":"a","parent":"p","title":"t","text":"x"},
    {"id":"2","child":"b","parent":"p","title":"t","text":"y"}],
    "acts":[{"id":"3","child":"a","task":"k","title":"t","text":"z"}],"later":{"k":1}})");
  ASSERT_TRUE(drop("a"));
  EXPECT_EQ(read_file(file()), R"({
  "owed": [
    "b"
  ],
  "pending": [
    {
      "id": "2",
      "child": "b",
      "parent": "p",
      "title": "t",
      "text": "y"
    }
  ],
  "later": {
    "k": 1
  }
})");
}

TEST_F(ParentReportsTest, NothingToDropWritesNothing) {
  ASSERT_TRUE(drop("a"));
  EXPECT_FALSE(fs::exists(file()));
  write_file(file(), R"({"owed": ["b"]})");
  auto before = runtime::block_on(store::file_stamp(file()));
  ASSERT_TRUE(drop("a"));
  EXPECT_EQ(runtime::block_on(store::file_stamp(file())), before);
  EXPECT_EQ(read_file(file()), R"({"owed": ["b"]})");
}

TEST_F(ParentReportsTest, AnUnreadableFileFailsAndStays) {
  write_file(file(), R"({"pending":[{"id":"1"}]})");
  auto r = drop("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("could not parse " + file().string(), 0), 0u) << r.error();
  EXPECT_NE(r.error().find("missing field `child`"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace nolm::remote

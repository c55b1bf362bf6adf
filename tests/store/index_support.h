#pragma once
// Helpers for the session index tests: a data directory and an empty index
// cache per test, entries built from a few fields, the index file written
// and read byte for byte.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "records/session_index_item.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/temp_dir.h"

namespace nolm::store::testing {

using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using records::SessionIndexItem;

inline constexpr const char* kCreated = "2026-01-02T03:04:05.678Z";

// An entry with its required fields filled in.
inline SessionIndexItem item(std::string id) {
  SessionIndexItem e;
  e.session_id = std::move(id);
  e.cwd = "/work/app";
  e.project_path = "/work/app";
  e.title = "title of " + e.session_id;
  e.created = kCreated;
  e.modified = kCreated;
  return e;
}

// The same entry, hidden: a change another process made to it.
inline SessionIndexItem hidden_item(std::string id) {
  SessionIndexItem e = item(std::move(id));
  e.hidden = true;
  return e;
}

// What another process saved, for tables of cases.
struct TheirsCase {
  const char* name;
  SessionList theirs;
};

// The fields of the family relations, for tables of entries.
struct Node {
  const char* id;
  const char* parent = nullptr;
  const char* adopted = nullptr;
  bool archived = false;
  bool hidden = false;
};

inline SessionList family(std::initializer_list<Node> nodes) {
  SessionList list;
  for (const Node& n : nodes) {
    SessionIndexItem e = item(n.id);
    if (n.parent) e.parent_session_id = n.parent;
    if (n.adopted) e.adopted_by = n.adopted;
    e.archived = n.archived;
    e.hidden = n.hidden;
    list.push_back(std::move(e));
  }
  return list;
}

inline const SessionIndexItem& by_id(const SessionList& list, std::string_view id) {
  for (const auto& e : list) {
    if (e.session_id == id) return e;
  }
  ADD_FAILURE() << "no entry " << id;
  static SessionIndexItem none;
  return none;
}

inline void write_file_in(const fs::path& dir, std::string_view name, std::string_view bytes) {
  nolm::testing::write_file(dir / name, bytes);
}

// NOLM_HOME points at a fresh folder and the index cache starts empty.
class IndexTest : public ::testing::Test {
 protected:
  IndexTest() : env_("NOLM_HOME", home_.path().c_str()) { forget(); }
  ~IndexTest() override { forget(); }

  static void forget() {
    forget_data_dir_for_tests();
    forget_index_cache_for_tests();
  }

  const fs::path& home() const { return home_.path(); }
  fs::path sessions() const { return home_ / "sessions"; }
  fs::path index_file() const { return sessions() / "index.json"; }
  void write_index(std::string_view bytes) {
    fs::create_directories(sessions());
    nolm::testing::write_file(index_file(), bytes);
  }
  std::string index_text() const { return read_file(index_file()); }

  // Saves the list as the index, as a change would.
  void seed(SessionList list) {
    auto saved = run(save_index(std::move(list)));
    ASSERT_TRUE(saved) << saved.error();
  }
  SessionList sessions_now() {
    auto list = run(load_sessions());
    EXPECT_TRUE(list) << list.error();
    return list ? *list : SessionList{};
  }
  std::optional<FileStamp> stamp() { return run(file_stamp(index_file())); }

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return runtime::block_on(std::move(task));
  }

 private:
  TempDir home_;
  ScopedEnv env_;
};

}  // namespace nolm::store::testing

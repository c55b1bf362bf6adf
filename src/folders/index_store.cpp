/*
 * Keeps each root's file list on disk in an LMDB database, so that a new index has something to
 * search before its scan. One process-wide Store, guarded by its mutex, holds the environment,
 * which opens at the first load or save after a folder has been set. Without a folder, or after a
 * failed opening, loads return nothing and saves do nothing.
 */
#include "folders/index_store.h"

#include <lmdb.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/log.h"

namespace nolm::folders {
namespace {

// Sparse on Linux: only what is written takes room.
constexpr std::size_t kMapSize = std::size_t{1} << 30;

struct Store {
  std::mutex mutex;  // guards everything below
  std::filesystem::path folder;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  bool failed = false;  // opening failed: not tried again
};

Store& store() {
  static auto* s = new Store();
  return *s;
}

void log_failure(const char* what, int rc) {
  log_line(std::string("[file index store err] ") + what + ": " + mdb_strerror(rc));
}

// With the store's mutex held: the open environment, or null.
MDB_env* open_locked(Store& s) {
  // An empty folder means that no store is in use; a failed opening lasts until the folder
  // changes.
  if (s.env || s.failed || s.folder.empty()) return s.env;
  std::error_code ec;
  std::filesystem::create_directories(s.folder, ec);
  ::chmod(s.folder.c_str(), 0700);
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  // MDB_NOTLS ties a reader's slot to its transaction rather than to the thread.
  if (rc == 0) rc = mdb_env_open(env, s.folder.c_str(), MDB_NOTLS, 0600);
  MDB_txn* txn = nullptr;
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, 0, &txn);
  // No name means the environment's main database. The handle stays usable after the commit.
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &s.dbi);
  if (rc == 0) rc = mdb_txn_commit(txn);
  if (rc != 0) {
    log_failure("opening the store", rc);
    if (env) mdb_env_close(env);
    s.failed = true;
    return nullptr;
  }
  s.env = env;
  return env;
}

// A hash has a fixed 32 bytes, whereas a long root path could exceed LMDB's limit on key size.
std::string key_of(const std::string& root) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(root.data(), root.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Points into `bytes` without copying, so the string must outlive the value.
MDB_val val_of(const std::string& bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

// A record: when it was stored (8 bytes, milliseconds), then each file
// followed by a NUL.
std::int64_t stored_at(const MDB_val& value) {
  std::int64_t at = 0;
  if (value.mv_size >= sizeof at) std::memcpy(&at, value.mv_data, sizeof at);
  return at;
}

}  // namespace

// Only notes the folder; the next load or save opens it.
void use_file_index_store(std::filesystem::path folder) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (s.folder == folder) return;
  if (s.env) mdb_env_close(s.env);
  s.env = nullptr;
  s.failed = false;
  s.folder = std::move(folder);
}

// None means there is no usable record; an empty list means that one was stored without files.
std::optional<std::vector<std::string>> load_stored_files(const std::string& root) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  MDB_env* env = open_locked(s);
  if (!env) return std::nullopt;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return std::nullopt;
  std::string key = key_of(root);
  MDB_val k = val_of(key);
  MDB_val value{};
  std::optional<std::vector<std::string>> files;
  if (mdb_get(txn, s.dbi, &k, &value) == 0 && value.mv_size >= sizeof(std::int64_t)) {
    std::string_view rest(static_cast<const char*>(value.mv_data) + sizeof(std::int64_t),
                          value.mv_size - sizeof(std::int64_t));
    files.emplace();
    while (!rest.empty()) {
      std::size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) break;  // a cut record keeps what is whole
      // Copied out, because the record's memory is valid only until the transaction ends.
      files->emplace_back(rest.substr(0, nul));
      rest.remove_prefix(nul + 1);
    }
  }
  mdb_txn_abort(txn);
  return files;
}

// Replaces the root's whole record. The files "a" and "b/c" make 14 bytes: 8 for the time, 2 and 4
// for the names with their NULs.
void store_files(const std::string& root, const std::vector<std::string>& files) {
  std::string record(sizeof(std::int64_t), '\0');
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::memcpy(record.data(), &now, sizeof now);
  for (const auto& f : files) {
    record += f;
    record.push_back('\0');
  }
  Store& s = store();
  std::lock_guard lock(s.mutex);
  MDB_env* env = open_locked(s);
  if (!env) return;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc != 0) return log_failure("writing a list", rc);
  std::string key = key_of(root);
  MDB_val k = val_of(key);
  MDB_val v = val_of(record);
  rc = mdb_put(txn, s.dbi, &k, &v, 0);
  // Past the limit the roots stored longest ago go.
  MDB_stat stat{};
  // The new record is already counted, and each pass deletes one root. It all happens in the same
  // transaction, so a failure leaves the stored lists as they were.
  while (rc == 0 && mdb_stat(txn, s.dbi, &stat) == 0 && stat.ms_entries > kStoredRoots) {
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn, s.dbi, &cursor) != 0) break;
    MDB_val ck{}, cv{};
    std::string oldest;
    std::int64_t oldest_at = 0;
    for (int op = MDB_FIRST; mdb_cursor_get(cursor, &ck, &cv, static_cast<MDB_cursor_op>(op)) == 0;
         op = MDB_NEXT) {
      std::int64_t at = stored_at(cv);
      if (oldest.empty() || at < oldest_at) {
        // The key is copied because it has to outlast the cursor.
        oldest.assign(static_cast<const char*>(ck.mv_data), ck.mv_size);
        oldest_at = at;
      }
    }
    mdb_cursor_close(cursor);
    MDB_val ok = val_of(oldest);
    rc = mdb_del(txn, s.dbi, &ok, nullptr);
  }
  if (rc == 0) {
    rc = mdb_txn_commit(txn);
  } else {
    mdb_txn_abort(txn);
  }
  if (rc != 0) log_failure("writing a list", rc);
}

// The folder is kept, so the next use opens the same store from disk again.
void close_file_index_store_for_tests() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (s.env) mdb_env_close(s.env);
  s.env = nullptr;
  s.failed = false;
}

}  // namespace nolm::folders

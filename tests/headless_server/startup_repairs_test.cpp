// The start-up repairs run in process on a private data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/time.h"
#include "engine/auto_continue.h"
#include "events/event_sink.h"
#include "headless_server/startup_repairs.h"
#include "records/session_index_item.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/attachments_dir.h"
#include "store/data_dir.h"
#include "store/forks.h"
#include "store/secret_masking.h"
#include "store/unfinished.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

class StartupRepairs : public ::testing::Test {
 protected:
  void SetUp() override {
    store::forget_data_dir_for_tests();
    store::forget_secret_values_for_tests();
  }
  void TearDown() override {
    engine::set_auto_continue_clock(nullptr);
    store::forget_data_dir_for_tests();
    store::forget_secret_values_for_tests();
  }
  TempDir home_;
  ScopedEnv env_{"NOLM_HOME", home_.path().c_str()};
};

TEST_F(StartupRepairs, EverySessionWithAContinueTimeContinuesAgain) {
  fs::create_directories(home_ / "sessions");
  records::SessionIndexItem waiting, plain;
  waiting.session_id = "waiting";
  waiting.continue_at = "2026-12-19T08:00:00.000Z";
  plain.session_id = "plain";
  write_file(home_ / "sessions" / "index.json",
             "[" + records::write_session_index_item(plain) + "," +
                 records::write_session_index_item(waiting) + "]");
  // Before the due time, so the one timer armed waits on the clock.
  runtime::ManualClock clock(*parse_rfc3339("2026-12-19T07:00:00Z"));
  engine::set_auto_continue_clock(&clock);
  events::EventSink sink;
  runtime::block_on(restart_auto_continues(sink));
  ASSERT_TRUE(clock.wait_sleeping(1, std::chrono::seconds(10)));
  EXPECT_EQ(clock.sleeping(), 1u) << "the plain session has no timer";
}

// A delete answers before it removes the session's attachments, and an
// upload's folder is made before its body arrives: a kill between leaves
// folders no record names, which the next start removes, and only those.
// `bytes` in `path`, its folders made.
void write_new(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

TEST_F(StartupRepairs, TheStartRemovesOnlyAttachmentFoldersNoSessionNames) {
  const fs::path attachments = home_ / "attachments";
  const std::string listed = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string archived = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  const std::string logged = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
  const std::string deleted = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5e";
  const std::string upper = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5F";
  const std::string linked = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60";
  const std::string plain_file = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61";
  records::SessionIndexItem one, two;
  one.session_id = listed;
  two.session_id = archived;
  two.archived = true;
  fs::create_directories(home_ / "sessions");
  write_new(home_ / "sessions" / "index.json", "[" + records::write_session_index_item(one) + "," +
                                                   records::write_session_index_item(two) + "]");
  write_new(home_ / "sessions" / (logged + ".jsonl"), "");
  TempDir outside;
  write_new(outside / "kept.png", "png");
  for (const auto& id : {listed, archived, logged, deleted, upper, std::string("not-a-uuid")})
    write_new(attachments / id / "a.png", "png");
  fs::create_directory_symlink(outside.path(), attachments / linked);
  write_new(attachments / plain_file, "a file");
  write_new(attachments / "uploads" / "0190a1b2-0000-7000-8000-000000000001" / "b.txt", "b");
  fs::create_directories(attachments / "uploads" / "0190a1b2-0000-7000-8000-000000000002");

  runtime::block_on(sweep_unowned_attachments());
  struct Case {
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {attachments / listed / "a.png", true},
      {attachments / archived / "a.png", true},
      {attachments / logged / "a.png", true},
      {attachments / deleted, false},
      {attachments / upper, false},
      {attachments / "not-a-uuid" / "a.png", true},
      {attachments / linked, true},
      {outside / "kept.png", true},
      {attachments / plain_file, true},
      {attachments / "uploads" / "0190a1b2-0000-7000-8000-000000000001" / "b.txt", true},
      {attachments / "uploads" / "0190a1b2-0000-7000-8000-000000000002", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.kept) << c.path;

  // An index that does not read names nothing for sure: every folder stays.
  write_new(attachments / deleted / "a.png", "png");
  write_new(home_ / "sessions" / "index.json", "[{");
  runtime::block_on(sweep_unowned_attachments());
  EXPECT_TRUE(fs::exists(attachments / deleted / "a.png"));
}

// A session's screen recordings and copied proofs live in its own folder of
// "browser/recordings"; a delete cut short leaves the folder behind.
TEST_F(StartupRepairs, TheStartRemovesOnlyRecordingFoldersOfSessionsGone) {
  const fs::path recordings = home_ / "browser" / "recordings";
  const std::string listed = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string logged = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
  const std::string deleted = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5e";
  const std::string linked = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60";
  records::SessionIndexItem one;
  one.session_id = listed;
  write_new(home_ / "sessions" / (logged + ".jsonl"), "");
  TempDir outside;
  write_new(outside / "kept.mp4", "mp4");
  for (const auto& id : {listed, logged, deleted, std::string("not-a-uuid")})
    write_new(recordings / id / "run.mp4", "mp4");
  fs::create_directory_symlink(outside.path(), recordings / linked);
  write_new(recordings / "added-20270103.mp4", "a video filed by itself");

  // An empty index, or one that does not read, may have lost its sessions:
  // every folder stays.
  for (const std::string index : {"[]", "[{"}) {
    SCOPED_TRACE(index);
    write_new(home_ / "sessions" / "index.json", index);
    runtime::block_on(prune_recordings_of_deleted_sessions());
    EXPECT_TRUE(fs::exists(recordings / deleted / "run.mp4"));
  }

  write_new(home_ / "sessions" / "index.json", "[" + records::write_session_index_item(one) + "]");
  runtime::block_on(prune_recordings_of_deleted_sessions());
  struct Case {
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {recordings / listed / "run.mp4", true},
      {recordings / logged / "run.mp4", true},
      {recordings / deleted, false},
      {recordings / "not-a-uuid" / "run.mp4", true},
      {recordings / linked, true},
      {outside / "kept.mp4", true},
      {recordings / "added-20270103.mp4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.kept) << c.path;
}

// A delete also removes, after its answer, what the session's pages saved in
// its folder of "browser/downloads" and pi's session file in "pi-sessions";
// a kill between leaves them, and the next start removes them, and only them.
TEST_F(StartupRepairs, TheStartRemovesTheDownloadsAndPiFilesOfSessionsGone) {
  const fs::path downloads = home_ / "browser" / "downloads";
  const fs::path pi = home_ / "pi-sessions";
  const std::string listed = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string logged = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
  const std::string deleted = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5e";
  const std::string linked = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60";
  const std::string folder = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61";
  records::SessionIndexItem one;
  one.session_id = listed;
  write_new(home_ / "sessions" / (logged + ".jsonl"), "");
  TempDir outside;
  write_new(outside / "kept.pdf", "pdf");
  write_new(outside / "kept.jsonl", "{}");
  for (const auto& id : {listed, logged, deleted, std::string("not-a-uuid")}) {
    write_new(downloads / id / "saved.pdf", "pdf");
    write_new(pi / (id + ".jsonl"), "{}");
  }
  fs::create_directory_symlink(outside.path(), downloads / linked);
  fs::create_symlink(outside / "kept.jsonl", pi / (linked + ".jsonl"));
  write_new(pi / (folder + ".jsonl") / "inside", "a folder of that name");
  write_new(pi / (deleted + ".jsonl.tmp"), "not pi's session file");

  for (const std::string index : {"[]", "[{"}) {
    SCOPED_TRACE(index);
    write_new(home_ / "sessions" / "index.json", index);
    runtime::block_on(sweep_unowned_downloads_and_pi_sessions());
    EXPECT_TRUE(fs::exists(downloads / deleted / "saved.pdf"));
    EXPECT_TRUE(fs::exists(pi / (deleted + ".jsonl")));
  }

  write_new(home_ / "sessions" / "index.json", "[" + records::write_session_index_item(one) + "]");
  runtime::block_on(sweep_unowned_downloads_and_pi_sessions());
  struct Case {
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {downloads / listed / "saved.pdf", true},
      {downloads / logged / "saved.pdf", true},
      {downloads / deleted, false},
      {downloads / "not-a-uuid" / "saved.pdf", true},
      {downloads / linked, true},
      {outside / "kept.pdf", true},
      {pi / (listed + ".jsonl"), true},
      {pi / (logged + ".jsonl"), true},
      {pi / (deleted + ".jsonl"), false},
      {pi / "not-a-uuid.jsonl", true},
      {pi / (linked + ".jsonl"), true},
      {outside / "kept.jsonl", true},
      {pi / (folder + ".jsonl") / "inside", true},
      {pi / (deleted + ".jsonl.tmp"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.kept) << c.path;
}

// A fork stages its log beside the session logs and its attachments beside
// theirs, and moves them in once its id is claimed; a kill before the move
// (or between the log's and the attachments') leaves the staged copies,
// which the next start removes, and only those.
TEST_F(StartupRepairs, TheStartRemovesTheCopiesOfAForkCutShort) {
  const fs::path sessions = home_ / "sessions";
  const fs::path attachments = home_ / "attachments";
  const std::string source = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string unclaimed = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  // Its log linked into place, its attachments not yet moved.
  const std::string half_moved = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
  records::SessionIndexItem one;
  one.session_id = source;
  write_new(sessions / (source + ".jsonl"), "{}\n");
  write_new(sessions / (half_moved + ".jsonl"), "{}\n");
  const std::string cut_log = store::fork_staged_name(unclaimed);
  const std::string cut_files = store::fork_staged_name(unclaimed);
  const std::string half_files = store::fork_staged_name(half_moved);
  write_new(sessions / cut_log, "{}\n");
  write_new(attachments / cut_files / "a.png", "png");
  write_new(attachments / half_files / "a.png", "png");
  TempDir outside;
  write_new(outside / "kept.png", "png");
  write_new(outside / "kept.jsonl", "{}");
  const std::string linked_files = store::fork_staged_name(unclaimed);
  const std::string linked_log = store::fork_staged_name(unclaimed);
  fs::create_directory_symlink(outside.path(), attachments / linked_files);
  fs::create_symlink(outside / "kept.jsonl", sessions / linked_log);
  // The staged name in the other folder's form: not what a fork leaves.
  const std::string folder_log = store::fork_staged_name(unclaimed);
  const std::string file_files = store::fork_staged_name(unclaimed);
  write_new(sessions / folder_log / "inside", "a folder");
  write_new(attachments / file_files, "a file");
  const std::string not_an_id = store::fork_staged_name("plain-name");
  const std::string other_dots = "." + source + ".part";
  write_new(sessions / not_an_id, "{}\n");
  write_new(sessions / other_dots, "{}\n");
  write_new(attachments / ("." + unclaimed + ".part") / "a.png", "png");

  // An index that does not read: every copy stays.
  write_new(sessions / "index.json", "[{");
  runtime::block_on(sweep_cut_fork_copies());
  EXPECT_TRUE(fs::exists(sessions / cut_log));
  EXPECT_TRUE(fs::exists(attachments / cut_files / "a.png"));

  write_new(sessions / "index.json", "[" + records::write_session_index_item(one) + "]");
  runtime::block_on(sweep_cut_fork_copies());
  struct Case {
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {sessions / cut_log, false},
      {attachments / cut_files, false},
      {attachments / half_files, false},
      {sessions / (half_moved + ".jsonl"), true},
      {sessions / (source + ".jsonl"), true},
      {attachments / linked_files, true},
      {sessions / linked_log, true},
      {outside / "kept.png", true},
      {outside / "kept.jsonl", true},
      {sessions / folder_log / "inside", true},
      {attachments / file_files, true},
      {sessions / not_an_id, true},
      {sessions / other_dots, true},
      {attachments / ("." + unclaimed + ".part") / "a.png", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.kept) << c.path;
}

// A tool picture is copied under a staged name inside its session's folder
// and renamed once whole; a kill mid-copy leaves the staged file, which the
// next start removes, and only that.
TEST_F(StartupRepairs, TheStartRemovesThePictureCopiesAKillCut) {
  const fs::path attachments = home_ / "attachments";
  const std::string session = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string linked = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  const fs::path own = attachments / session;
  records::SessionIndexItem one;
  one.session_id = session;
  write_new(home_ / "sessions" / (session + ".jsonl"), "{}\n");
  const std::string cut = store::picture_staged_name();
  write_new(own / cut, "half a picture");
  write_new(own / "kept.png", "png");
  TempDir outside;
  const std::string outside_staged = store::picture_staged_name();
  write_new(outside / outside_staged, "not ours");
  write_new(outside / "target.png", "png");
  fs::create_directory_symlink(outside.path(), attachments / linked);
  const std::string as_link = store::picture_staged_name();
  fs::create_symlink(outside / "target.png", own / as_link);
  const std::string as_folder = store::picture_staged_name();
  write_new(own / as_folder / "inside", "a folder");
  const std::string top_level = store::picture_staged_name();
  write_new(attachments / top_level, "beside the folders");
  const std::string in_uploads = store::picture_staged_name();
  write_new(attachments / "uploads" / in_uploads, "not a session's");
  const std::string fork_named = store::fork_staged_name(session);
  write_new(own / fork_named, "a fork's name");
  write_new(own / ".not-a-uuid.part", "other");
  write_new(own / (cut + ".png"), "other");

  // An index that does not read: the copy stays.
  write_new(home_ / "sessions" / "index.json", "[{");
  runtime::block_on(sweep_cut_picture_copies());
  EXPECT_TRUE(fs::exists(own / cut));

  write_new(home_ / "sessions" / "index.json", "[" + records::write_session_index_item(one) + "]");
  runtime::block_on(sweep_cut_picture_copies());
  struct Case {
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {own / cut, false},
      {own / "kept.png", true},
      {outside / outside_staged, true},
      {outside / "target.png", true},
      {own / as_link, true},
      {own / as_folder / "inside", true},
      {attachments / top_level, true},
      {attachments / "uploads" / in_uploads, true},
      {own / fork_named, true},
      {own / ".not-a-uuid.part", true},
      {own / (cut + ".png"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.kept) << c.path;
}

// A fork links its log in and then saves its index entry, noting itself
// before it stages anything; a kill between the link and the save leaves a
// log no entry names, which the next start removes with what came with it.
TEST_F(StartupRepairs, TheStartUndoesAForkItsIndexNeverNamed) {
  const fs::path sessions = home_ / "sessions";
  const fs::path attachments = home_ / "attachments";
  const std::string cut = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string saved = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  const std::string linked = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
  const std::string unnoted = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5e";
  records::SessionIndexItem one;
  one.session_id = saved;
  for (const auto& id : {cut, saved, unnoted}) {
    write_new(sessions / (id + ".jsonl"), "{}\n");
    write_new(home_ / "pi-sessions" / (id + ".jsonl"), "{}\n");
    write_new(attachments / id / "a.png", "png");
  }
  TempDir outside;
  write_new(outside / "kept.jsonl", "{}");
  write_new(outside / "files" / "kept.png", "png");
  fs::create_symlink(outside / "kept.jsonl", sessions / (linked + ".jsonl"));
  fs::create_directory_symlink(outside / "files", attachments / linked);
  for (const auto& id : {cut, saved, linked})
    ASSERT_TRUE(
        runtime::block_on(store::note_unfinished(store::kForkNoteKind, store::fork_note_text(id))));
  ASSERT_TRUE(
      runtime::block_on(store::note_unfinished(store::kForkNoteKind, "{\"forkId\":\"../x\"}")));
  auto notes = [] {
    return runtime::block_on(store::unfinished_notes(store::kForkNoteKind)).size();
  };

  // An index that does not read: every file and every note stays.
  write_new(sessions / "index.json", "[{");
  runtime::block_on(undo_cut_forks());
  EXPECT_TRUE(fs::exists(sessions / (cut + ".jsonl")));
  EXPECT_TRUE(fs::exists(attachments / cut / "a.png"));
  EXPECT_EQ(notes(), 4u);

  write_new(sessions / "index.json", "[" + records::write_session_index_item(one) + "]");
  runtime::block_on(undo_cut_forks());
  struct Case {
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {sessions / (cut + ".jsonl"), false},
      {home_ / "pi-sessions" / (cut + ".jsonl"), false},
      {attachments / cut, false},
      {sessions / (saved + ".jsonl"), true},
      {home_ / "pi-sessions" / (saved + ".jsonl"), true},
      {attachments / saved / "a.png", true},
      {sessions / (unnoted + ".jsonl"), true},
      {attachments / unnoted / "a.png", true},
      {sessions / (linked + ".jsonl"), true},
      {attachments / linked, true},
      {outside / "kept.jsonl", true},
      {outside / "files" / "kept.png", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.kept) << c.path;
  EXPECT_EQ(notes(), 1u) << "only the note that names no safe id stays";
}

}  // namespace
}  // namespace nolm::server

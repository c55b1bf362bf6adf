/*
 * Brings a bot's folder up to date and builds the instruction text for an agent session.
 * write_agent_instructions looks for a bot that owns the session's folder; if there is one, the
 * folder is migrated first and its AGENTS.md then goes into the text. Otherwise a session with a
 * parent may get the reporting text, and the rest get the base alone. Migration returns no error,
 * so trouble with a folder doesn't stop the text from being built. The rewrites of AGENTS.md and
 * USER.md hold the bot history lock through their commits.
 */
#include "bots/agent_instructions.h"

#include <system_error>

#include "base/log.h"
#include "base/unicode.h"
#include "bots/bot_guidance.h"
#include "bots/bot_history.h"
#include "bots/bot_lookups.h"
#include "bots/bot_making.h"
#include "bots/bot_roster.h"
#include "bots/chat_opening.h"
#include "bots/session_notes.h"
#include "runtime/blocking.h"
#include "store/json_file.h"
#include "store/session_queries.h"

namespace nolm::bots {

namespace {

// Joined after the base text and a blank line, so it opens directly with a heading and needs no
// newline at its end.
constexpr std::string_view kReportingBack =
    "# Reporting back\n"
    "\n"
    "Another session started you, and Nolm sends your final message of each turn to it "
    "automatically. Don't send that message yourself with `nolm session send`; end each turn "
    "with what that session needs to know.\n"
    "\n"
    "# Tasks you start\n"
    "\n"
    "A task you start with `nolm session new` reports to you the same way, after every turn, and "
    "so do stall nudges about it. Act on each: answer it with `nolm session send`, or carry what "
    "it found into your own final message. Once you are settled, they go to the session above "
    "you.\n"
    "\n"
    "# Proof\n"
    "\n"
    "End finished work with proof in your final message, so the session that started you can "
    "pass it on. Proof scales with the change. Video only where motion matters.\n"
    "\n"
    "- New feature or interaction (drag, animation, timing, a flow): one short video, once, at "
    "the end. Never re-record for review-fix rounds.\n"
    "- Static visual change (layout, colour, font, spacing, copy): a screenshot cropped to what "
    "changed; before/after if it helps.\n"
    "- A follow-up tweak to something the user already saw: a cropped screenshot of just that "
    "spot, or nothing if trivial; a line saying what changed is enough.\n"
    "- No visible change (logic, server, prompt, config): no media; say which tests ran.\n"
    "- Whatever the user asks for wins (\"record it\", \"no video\").\n"
    "\n"
    "Capture only where it touches nothing of the user's own: a sandbox or other remote machine, "
    "a VM, an iOS simulator, or the session browser for a web app or site. Never drive the "
    "user's own screen to record unless the user asks. Put the path `nolm browser record stop` "
    "prints in your message; file any other video with `nolm video add <file>` and any "
    "screenshot with `nolm image add <file>`, and put the path each prints.";

constexpr std::string_view kMovedNote =
    "Your instructions moved from `INSTRUCTIONS.md` to `AGENTS.md`, which your agent loads on "
    "its own at the start of every session. Edit `AGENTS.md` from now on; `INSTRUCTIONS.md` is "
    "gone.";
constexpr std::string_view kDocsNote =
    "Your folder now has `docs/`. Put every document you make for the user to open later there, "
    "such as a guide, a summary, a plan or research notes, never on the Desktop, in `/tmp` or in "
    "a repo, and give the user its path. Sort them into a folder per category: `docs/personal/` "
    "for the user's personal things, and others you name as needed. Not for task scratch files "
    "or memory.";

// Cuts white space at the end only: the distance from the start of `text` to the end of the
// trimmed view is the length kept, so "  a \n" gives "  a".
std::string_view trim_end(std::string_view text) {
  std::string_view kept = trim_white_space(text);
  if (kept.empty()) return {};
  return text.substr(0, static_cast<size_t>(kept.data() + kept.size() - text.data()));
}

// symlink_status doesn't follow links, so a dangling symlink counts as present. A path whose
// status can't be read counts as absent.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The files the move commits: those that exist, and those git still tracks
// (a removal belongs in the commit).
asio::awaitable<Result<std::vector<std::string>>> moved_paths(const Bot& bot) {
  std::vector<std::string> paths;
  for (std::string name : {"AGENTS.md", ".gitignore", "INSTRUCTIONS.md"}) {
    if (something_at(fs::path(bot.path) / name)) {
      paths.push_back(name);
      continue;
    }
    // git ls-files still prints an indexed name after the file is gone from disk, so empty output
    // means there is no removal to record.
    std::vector<std::string> args = {"ls-files", "--", name};
    auto tracked_or = co_await run_bot_git(bot.path, std::move(args));
    auto tracked = CO_TRY(std::move(tracked_or));
    if (!trim_white_space(tracked).empty()) paths.push_back(name);
  }
  co_return paths;
}

// INSTRUCTIONS.md into AGENTS.md, under the history lock. A text that is
// not UTF-8 is never read as empty here: that would replace it.
asio::awaitable<Result<>> move_instructions(const Bot& bot) {
  const fs::path folder = bot.path;
  // Held until the coroutine ends, so the merge, the removal and the commit form one pass under
  // the lock.
  auto guard = co_await bot_history_lock().lock();
  auto moved_or = co_await runtime::spawn_blocking([&folder]() -> Result<> {
    auto instructions = store::read_text_blocking(folder / "INSTRUCTIONS.md");
    if (!instructions) {
      return std::unexpected(
          with_cause("could not read INSTRUCTIONS.md", instructions.error().message));
    }
    auto agents = store::read_text_blocking(folder / "AGENTS.md");
    if (!agents) {
      return std::unexpected(with_cause("could not read AGENTS.md", agents.error().message));
    }
    const std::string text =
        merged_instructions(agents->value_or(std::string()), instructions->value_or(std::string()));
    // Written before the old file is removed, so a failed write leaves INSTRUCTIONS.md in place.
    // If only the removal fails, the next pass merges again, and merged_instructions finds the
    // text already at the end and doesn't repeat it.
    auto written = store::write_atomic_blocking(folder / "AGENTS.md", text);
    if (!written) return std::unexpected(written.error());
    std::error_code ec;
    fs::remove(folder / "INSTRUCTIONS.md", ec);
    if (ec) return std::unexpected(with_cause("could not remove INSTRUCTIONS.md", ec.message()));
    return {};
  });
  // Two layers are unwrapped: the inner one is spawn_blocking's own outcome, the outer one the
  // result the job returned.
  CO_TRY_VOID(CO_TRY(std::move(moved_or)));
  // Queued before the commit: once INSTRUCTIONS.md is gone a later pass skips the move, so a
  // failed commit must not lose the note.
  queue_bot_note(bot.path, BotNoteKind::InstructionsMoved, std::string(kMovedNote));
  if (!something_at(folder / ".git")) co_return Result<>{};
  auto paths_or = co_await moved_paths(bot);
  auto paths = CO_TRY(std::move(paths_or));
  std::string message = "Move INSTRUCTIONS.md to AGENTS.md";
  co_return co_await commit_bot_paths(bot, std::move(message), std::move(paths));
}

// Replaces USER.md as a whole, so migrate_bot_folder calls it only after finding no such file. A
// folder without .git keeps the written file and skips the commit.
asio::awaitable<Result<>> note_user_name(const Bot& bot, std::string name) {
  auto guard = co_await bot_history_lock().lock();
  const fs::path file = fs::path(bot.path) / "USER.md";
  auto job = [&file, &name] { return store::write_atomic_blocking(file, name + "\n"); };
  auto written_or = co_await runtime::spawn_blocking(job);
  CO_TRY_DISCARD(CO_TRY(std::move(written_or)));
  if (!something_at(fs::path(bot.path) / ".git")) co_return Result<>{};
  std::string message = "Note the user's name";
  std::vector<std::string> paths = {"USER.md"};
  co_return co_await commit_bot_paths(bot, std::move(message), std::move(paths));
}

}  // namespace

std::string_view reporting_back_text() { return kReportingBack; }

// Joins the two texts with a blank line unless `agents` already ends with `moved`. "A\n\nB\n" and
// "B\n" give the first text back unchanged, while "AB" and "B" give "AB\n\nB", because the match
// must follow a blank line. If either text is blank, the other is returned as it stands.
std::string merged_instructions(std::string_view agents, std::string_view moved) {
  const std::string_view a = trim_end(agents);
  const std::string_view i = trim_end(moved);
  // The size test comes before substr because the subtraction is unsigned: without it, a short `a`
  // would wrap the offset around.
  const bool merged = a == i || (a.ends_with(i) && a.size() >= i.size() + 2 &&
                                 a.substr(a.size() - i.size() - 2, 2) == "\n\n");
  if (trim_white_space(agents).empty()) return std::string(moved);
  if (!merged && !trim_white_space(moved).empty()) {
    return std::string(a) + "\n\n" + std::string(moved);
  }
  return std::string(agents);
}

// Can run again on a folder that is already migrated: the move, the docs note and USER.md each
// depend on what exists at that moment. Failures of the history, the move and the name are logged,
// and the later steps still run.
asio::awaitable<void> migrate_bot_folder(Bot bot) {
  const fs::path folder = bot.path;
  co_await ensure_claude_files(bot.path);
  auto history = co_await start_bot_history(bot);
  if (!history) log_line("[bot history] " + log_safe(history.error()));
  if (something_at(folder / "INSTRUCTIONS.md")) {
    auto moved = co_await move_instructions(bot);
    if (!moved) log_line("[bot instructions] " + moved.error());
  }
  auto made_docs = co_await runtime::spawn_blocking([&folder] {
    std::error_code ec;
    fs::create_directories(folder / "memory", ec);
    bool docs = false;
    if (!something_at(folder / "docs")) {
      fs::create_directories(folder / "docs", ec);
      // True only when this pass made the folder, so the note isn't queued again on later passes.
      // create_directories sets `ec` anew, so an earlier failure with `memory` doesn't count here;
      // if `docs` itself fails, the next pass tries again.
      docs = !ec;
    }
    fs::create_directories(folder / ".claude" / "skills", ec);
    // Makes only the parent `.agents`, not `skills` inside it; an existing entry there, even a
    // dangling link, is left alone.
    if (!something_at(folder / ".agents" / "skills"))
      fs::create_directories(folder / ".agents", ec);
    return docs;
  });
  if (made_docs && *made_docs) {
    queue_bot_note(bot.path, BotNoteKind::FolderHas, std::string(kDocsNote));
  }
  if (something_at(folder / "USER.md")) co_return;
  auto user = co_await user_name_state(bot);
  // Any state other than Known writes nothing, so USER.md stays absent and a later pass asks
  // again.
  if (user.kind != UserName::Kind::Known) co_return;
  auto noted = co_await note_user_name(bot, std::move(user.name));
  if (!noted) log_line("[user name] " + noted.error());
}

// Does nothing when the folder belongs to no bot.
asio::awaitable<void> prepare_bot_folder(std::string folder) {
  auto bot = co_await bot_for_path(std::move(folder));
  if (bot) co_await migrate_bot_folder(std::move(*bot));
}

asio::awaitable<std::string> write_agent_instructions(records::HarnessKind harness,
                                                      std::string base, std::string session_id,
                                                      std::string folder) {
  auto listed = co_await read_bots_file();
  // An unreadable bots file counts as an empty list, so the session is then handled as one outside
  // any bot folder.
  std::vector<Bot> bots = listed ? std::move(*listed) : std::vector<Bot>{};
  auto own = std::ranges::find_if(bots, [&](const Bot& b) { return same_path(b.path, folder); });
  if (own != bots.end()) {
    const Bot bot = *own;
    std::string roster = co_await bot_roster(bots, bot);
    // The same string goes into the instructions below, so the roster remembered for the session
    // is the one it was given.
    remember_sent_roster(session_id, roster);
    // Must come before AGENTS.md is read, so that text merged from INSTRUCTIONS.md is already in
    // this session's instructions.
    co_await migrate_bot_folder(bot);
    std::string agents = co_await read_text_or_empty(fs::path(bot.path) / "AGENTS.md");
    UserName user = co_await user_name_state(bot);
    co_return base + "\n\n" + build_bot_instructions(bot, roster, agents, user, harness);
  }
  auto entry = co_await store::find_session(session_id);
  // A failed lookup, an unknown session and a session without a parent all end here with the base
  // text unchanged.
  if (!entry || !*entry || !(*entry)->parent_session_id) co_return base;
  const bool for_bot = co_await task_bot(**entry);
  if (!for_bot) co_return base;
  co_return base + "\n\n" + std::string(reporting_back_text());
}

}  // namespace nolm::bots

/*
 * Makes, lists, renames, reorders and removes bots, keeping a bot's record in the list file and
 * its folder on disk in step. Functions that change the list read it, alter the copy and write it
 * back while bots_lock is held, which make_bot leaves to its caller. A making or removal first
 * leaves a note on disk and clears it at the end, so a crash in between can be picked up by
 * undo_unmade_bots or finish_cut_bot_removals at the next start. File work that may block goes
 * through spawn_blocking, with the paths captured by reference from the awaiting coroutine.
 */
#include "bots/bot_making.h"

#include <array>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/crash_points.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "bots/auto_merge.h"
#include "bots/bot_history.h"
#include "bots/bot_lookups.h"
#include "bots/bot_sessions.h"
#include "bots/chat_opening.h"
#include "json/error.h"
#include "runtime/blocking.h"
#include "store/json_file.h"
#include "store/unfinished.h"

namespace nolm::bots {

namespace {

constexpr std::array<std::string_view, 9> kShapes = {"round", "organic", "boxy", "capsule", "nub",
                                                     "cloud", "hexagon", "sun",  "triangle"};
constexpr std::array<double, 8> kHues = {25, 50, 80, 145, 185, 250, 295, 340};
constexpr std::string_view kIgnoreEntry = "/CLAUDE.md";

std::string system_message(const std::error_code& ec) { return ec.message(); }

// The .gitignore's new text, or none when a line already names CLAUDE.md.
std::optional<std::string> with_ignore_entry(std::string_view old) {
  // Without a final newline "build" becomes "build\n/CLAUDE.md\n"; an empty text becomes just
  // "/CLAUDE.md\n".
  std::string_view rest = old;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = trim_white_space(rest.substr(0, end));
    // Both "/CLAUDE.md" and "CLAUDE.md" count as the entry, since substr(1) drops the slash. A
    // longer line such as "docs/CLAUDE.md" does not, as the whole trimmed line has to match.
    if (line == kIgnoreEntry || line == kIgnoreEntry.substr(1)) return std::nullopt;
    // The last line has no newline. Going on would add 1 to npos, which wraps to 0, so nothing
    // would be cut off and the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string text(old);
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kIgnoreEntry;
  text += '\n';
  return text;
}

// The two files are handled independently: trouble with .gitignore is logged and CLAUDE.md is
// still tried. An entry that is already there yields no new text, so calling this repeatedly does
// not rewrite the file.
void ensure_claude_files_blocking(const fs::path& folder) {
  const fs::path ignore = folder / ".gitignore";
  auto read = store::read_text_blocking(ignore);
  if (!read) {
    // Rewriting what cannot be read would lose it.
    log_line("[bot instructions] " + read.error().message);
  } else if (auto text = with_ignore_entry(read->value_or(std::string()))) {
    auto written = store::write_atomic_blocking(ignore, *text);
    if (!written) log_line("[bot instructions] " + written.error().text);
  }
  const fs::path claude = folder / "CLAUDE.md";
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a link whose target is gone counts as
  // standing there and is kept.
  const auto status = fs::symlink_status(claude, ec);
  // Anything standing there stays; a look that fails writes the link file.
  if (!ec && status.type() != fs::file_type::not_found) return;
  auto written = store::write_atomic_blocking(claude, "@AGENTS.md\n");
  if (!written) log_line("[bot instructions] " + written.error().text);
}

// Steps of make_bot up to the record: the folder and what it starts with.
Result<> make_bot_folder_blocking(const fs::path& folder) {
  // The folder, AGENTS.md and memory are required, and an error in one of them makes make_bot
  // delete the whole folder. The Claude files and docs are not, so their failures don't reach the
  // caller.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(with_cause("could not make the bot's folder", system_message(ec)));
  auto agents = store::write_atomic_blocking(folder / "AGENTS.md", "");
  if (!agents) return std::unexpected(agents.error());
  ensure_claude_files_blocking(folder);
  fs::create_directories(folder / "memory", ec);
  if (ec) {
    return std::unexpected(
        with_cause("could not make the bot's memory folder", system_message(ec)));
  }
  fs::create_directories(folder / "docs", ec);  // a bot works without it
  return {};
}

// The result goes into JSON, both in the note and in the bot's record, and JSON text has to be
// valid UTF-8, which a native path need not be.
std::string lossy_path(const fs::path& path) { return utf8_lossy(path.native()); }

constexpr const char* kBotNoteKind = "bot";
// Not "bot-…": the making's notes are those whose names begin so.
constexpr const char* kBotRemovalNoteKind = "bot_removal";

// The bot whose folder is being made.
struct BotFolderNote {
  // Removals use the same record. Once the bot has left the list, these two fields are what the
  // next start knows of it.
  std::string id;
  std::string folder;
};
NOLM_JSON_RECORD(BotFolderNote, "BotFolderNote", field("id", &BotFolderNote::id),
                 field("folder", &BotFolderNote::folder))

// A bot that is not made leaves no folder: nothing lists a folder without
// its record, nor removes it.
asio::awaitable<void> remove_unmade_folder(fs::path folder) {
  // The job refers to the coroutine's own copy of the path, which lives until the await below is
  // over. Errors are dropped because the caller already has one to report.
  auto job = [&folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return true;
  };
  co_await runtime::spawn_blocking(job);
}

}  // namespace

Result<BotAvatar> pick_avatar(std::optional<std::string_view> shape, std::optional<double> hue) {
  // One random UUID serves both draws; whichever of shape and hue the caller gave simply leaves
  // its part unused.
  const Uuid draw = new_uuid_v4();
  BotAvatar avatar;
  if (shape) {
    const std::string wanted = to_lower_unicode(trim_white_space(*shape));
    auto known = std::ranges::find(kShapes, wanted);
    if (known == kShapes.end()) {
      std::string all;
      for (auto name : kShapes) {
        if (!all.empty()) all += ", ";
        all += name;
      }
      return std::unexpected("no shape " + json::to_string(wanted) + " — try " + all);
    }
    avatar.shape = wanted;
  } else {
    // The 128-bit value modulo 9, byte by byte from the most significant.
    unsigned rest = 0;
    // Taking the remainder at each step gives the same result as dividing the whole number,
    // without needing 128 bits: rest stays at most 8, so the product and sum stay at most 2303.
    // Bytes 1 then 2 give 1, then (256 + 2) % 9 = 6.
    for (uint8_t byte : draw.bytes) rest = (rest * 256 + byte) % kShapes.size();
    avatar.shape = kShapes[rest];
  }
  if (hue) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(*hue >= 0 && *hue <= 360)) {
      return std::unexpected("hue " + json::display_double(*hue) +
                             " is out of range — give degrees, 0 to 360");
    }
    avatar.hue = *hue;
  } else {
    // The low three bits give 0 to 7, exactly the indexes of kHues: byte 45 gives 5, hue 250. Byte
    // 1 holds no version or variant bits of a v4 UUID, so it is fully random.
    avatar.hue = kHues[draw.bytes[1] & 7];
  }
  return avatar;
}

Result<> check_bot_name_free(std::span<const Bot> bots, std::string_view name,
                             std::optional<std::string_view> skip_id) {
  for (const Bot& bot : bots) {
    // A rename passes the bot's own id here; otherwise changing "Max" to "max" would collide with
    // the bot itself.
    if (skip_id && bot.id == *skip_id) continue;
    if (same_bot_name(bot.name, name)) {
      return std::unexpected("there is already a bot named " + quoted_name(trim_white_space(name)));
    }
  }
  return {};
}

asio::awaitable<void> ensure_claude_files(std::string folder) {
  auto job = [&folder] {
    ensure_claude_files_blocking(folder);
    return true;
  };
  co_await runtime::spawn_blocking(job);
}

asio::awaitable<Result<Bot>> make_bot(std::string name, std::optional<BotAvatar> avatar,
                                      std::optional<std::string> welcome) {
  // Only emptiness is checked here. Whether the name is free is for the caller to settle, as
  // add_bot does under the lock it already holds.
  const std::string trimmed(trim_white_space(name));
  if (trimmed.empty()) co_return std::unexpected("a bot needs a name");
  const std::string id = to_string(new_uuid_v7());
  auto dir_or = co_await bots_dir();
  auto dir = CO_TRY(std::move(dir_or));
  // The folder is named after the id, not the name, so rename_bot_record can change the name
  // without moving anything on disk.
  const fs::path folder = dir / id;
  // The folder exists before the list names it: its note lets the next
  // start remove it when a crash comes between the two.
  const BotFolderNote noting{.id = id, .folder = lossy_path(folder)};
  auto noted = co_await store::note_unfinished(kBotNoteKind, json::to_string(noting));
  const fs::path note = CO_TRY(std::move(noted));
  // The folder goes before the note. In the other order a crash between the two would leave a
  // folder that neither a record nor a note points to.
  auto give_up = [&](std::string error) -> asio::awaitable<Result<Bot>> {
    co_await remove_unmade_folder(folder);
    co_await store::clear_unfinished(note);
    co_return std::unexpected(std::move(error));
  };
  auto job = [&folder] { return make_bot_folder_blocking(folder); };
  auto made = co_await runtime::spawn_blocking(job);
  // There are two layers: the outer result tells whether the job ran, the inner one whether the
  // folder was made.
  if (!made || !*made) {
    std::string error = made ? made->error() : made.error();
    co_return co_await give_up(std::move(error));
  }
  // A crash from here until the list is written leaves a folder and a note but no record, which
  // undo_unmade_bots takes as a reason to delete the folder.
  crash_point("bot folder made");

  Bot bot;
  bot.id = id;
  bot.name = trimmed;
  bot.path = lossy_path(folder);
  bot.created = format_bot_created(std::chrono::system_clock::now());
  bot.avatar = std::move(avatar);
  bot.welcome = std::move(welcome);
  auto list = co_await read_bots_file();
  if (!list) co_return co_await give_up(list.error());
  list->push_back(bot);
  auto saved = co_await write_bots_file(std::move(*list));
  if (!saved) co_return co_await give_up(saved.error());
  crash_point("bot listed");

  // The note stays until the history has started, so the next start can
  // finish a making cut before its first commit.
  auto history = co_await start_bot_history(bot);
  // The bot is already listed, so a failed history no longer undoes the making.
  if (!history) log_line("[bot history] " + log_safe(history.error()));
  co_await store::clear_unfinished(note);
  co_return bot;
}

asio::awaitable<Result<>> make_first_bot() {
  auto dir_or = co_await bots_dir();
  auto dir = CO_TRY(std::move(dir_or));
  const fs::path marker = dir / std::string(kMadeMarker);
  auto marked = [&marker] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(marker, ec));
  };
  // The first look spares later calls the lock. The second, under the lock, is needed because
  // another caller may have made the bot and the marker while this one waited.
  if (marked()) co_return Result<>{};
  auto guard = co_await bots_lock().lock();
  if (marked()) co_return Result<>{};
  auto list_or = co_await read_bots_file();
  auto list = CO_TRY(std::move(list_or));
  // A crash after the bot was listed but before the marker was written ends up here with a
  // welcomed bot, so only the marker is added and no second bot appears. Once the marker exists,
  // deleting the default bot does not bring it back.
  const bool welcomed =
      std::ranges::any_of(list, [](const Bot& b) { return b.welcome.has_value(); });
  if (!welcomed) {
    // Arguments are named: g++ 12 frees a temporary made in a co_await's
    // argument list twice.
    std::string name(kDefaultBotName);
    std::optional<BotAvatar> face = BotAvatar{.shape = "nub", .hue = 250};
    // The greeting is built from the name before the name is moved into make_bot below.
    std::optional<std::string> welcome = greeting_text(name, std::nullopt);
    CO_TRY_DISCARD(co_await make_bot(std::move(name), std::move(face), std::move(welcome)));
  }
  auto job = [&] {
    std::error_code ec;
    // When a welcomed bot was found, make_bot did not run, so this folder may not exist yet.
    fs::create_directories(dir, ec);
    if (ec) return Result<>(std::unexpected(store::with_create_context(dir, ec.message())));
    auto written = store::write_atomic_blocking(marker, "");
    if (!written) return Result<>(std::unexpected(written.error()));
    return Result<>{};
  };
  auto wrote_or = co_await runtime::spawn_blocking(job);
  // This unwraps the failure to run the job; what remains is the job's own result, returned as it
  // is.
  auto wrote = CO_TRY(std::move(wrote_or));
  co_return wrote;
}

asio::awaitable<Result<std::vector<Bot>>> load_bots() {
  auto setup = co_await make_first_bot();
  // A failed set-up does not hide the bots that exist; the list is still read and returned.
  if (!setup) log_line("[nolm bot] " + setup.error());
  auto list_or = co_await read_bots_file();
  auto list = CO_TRY(std::move(list_or));
  for (Bot& bot : list) {
    // Greeting and merge state are worked out anew for the returned copy on each call; nothing is
    // written back here.
    if (bot.welcome) {
      auto user = co_await user_name_state(bot);
      bot.greeting = opening_messages(bot, user);
    }
    bot.auto_merge = co_await bot_auto_merge_state(bot);
  }
  co_return std::move(list);
}

asio::awaitable<Result<Bot>> add_bot(std::string name, std::optional<BotAvatar> avatar) {
  // make_first_bot takes bots_lock itself, so it has to finish before the guard below is taken.
  auto setup = co_await make_first_bot();
  if (!setup) log_line("[nolm bot] " + setup.error());
  auto guard = co_await bots_lock().lock();
  auto list_or = co_await read_bots_file();
  auto list = CO_TRY(std::move(list_or));
  // The check and the append inside make_bot happen under one guard, so two callers adding the
  // same name cannot both pass.
  CO_TRY_VOID(check_bot_name_free(list, name));
  std::optional<std::string> no_welcome;
  co_return co_await make_bot(std::move(name), std::move(avatar), std::move(no_welcome));
}

asio::awaitable<Result<RenamedBot>> rename_bot_record(std::string reference, std::string name,
                                                      std::optional<BotAvatar> avatar) {
  const std::string trimmed(trim_white_space(name));
  if (trimmed.empty()) co_return std::unexpected("a bot needs a name");
  auto guard = co_await bots_lock().lock();
  auto list_or = co_await read_bots_file();
  auto list = CO_TRY(std::move(list_or));
  auto matched = CO_TRY(match_bot(list, reference));
  CO_TRY_VOID(check_bot_name_free(list, trimmed, matched.id));
  // matched is a separate object, so the entry to change is looked up again by id. It is there,
  // because match_bot chose from this same list.
  auto it = std::ranges::find(list, matched.id, &Bot::id);
  // The old name is saved before the next line overwrites it. Without a new avatar the bot keeps
  // its face.
  RenamedBot out{.bot = {}, .old_name = it->name};
  it->name = trimmed;
  if (avatar) it->avatar = std::move(avatar);
  out.bot = *it;
  CO_TRY_VOID(co_await write_bots_file(std::move(list)));
  co_return out;
}

std::string rename_note(std::string_view old_name, std::string_view new_name) {
  return "The user renamed you from \"" + std::string(old_name) + "\" to \"" +
         std::string(new_name) + "\". Your name is " + std::string(new_name) + " now.";
}

bool apply_bot_order(std::vector<Bot>& bots, const std::map<std::string, int64_t>& places) {
  bool changed = false;
  for (Bot& bot : bots) {
    // Bots without a place keep their order, and places for unknown ids are ignored. With places
    // a=0 and b=1, where a already has 0 and b has none, b gets 1 and the result is true.
    auto place = places.find(bot.id);
    if (place == places.end()) continue;
    if (bot.order != place->second) changed = true;
    bot.order = place->second;
  }
  return changed;
}

asio::awaitable<Result<>> set_bot_order(std::map<std::string, int64_t> places,
                                        events::EventSink& sink) {
  {
    // The inner block releases the guard before the event goes out, so whatever the event sets off
    // can take bots_lock. The early return in it skips the event as well.
    auto guard = co_await bots_lock().lock();
    auto list_or = co_await read_bots_file();
    auto list = CO_TRY(std::move(list_or));
    if (!apply_bot_order(list, places)) co_return Result<>{};
    CO_TRY_VOID(co_await write_bots_file(std::move(list)));
  }
  sink.emit("bots_changed", nullptr);
  co_return Result<>{};
}

namespace {

// A listed bot whose making a crash cut before its history started gets it
// now. Where "init" ran already the history is left as it is: as after a
// failed first commit, the next commit after a turn takes the files.
asio::awaitable<void> finish_bot_history(const Bot& bot) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(fs::path(bot.path) / ".git", ec))) co_return;
  auto history = co_await start_bot_history(bot);
  if (!history) log_line("[bot history] " + log_safe(history.error()));
}

}  // namespace

asio::awaitable<void> undo_unmade_bots() {
  auto notes = co_await store::unfinished_notes(kBotNoteKind);
  // With no notes left, the usual case at a start, neither the lock nor the list is touched.
  if (notes.empty()) co_return;
  auto guard = co_await bots_lock().lock();
  auto list = co_await read_bots_file();
  auto dir = co_await bots_dir();
  if (!list || !dir) {
    log_line("[bot sweep err] " + log_safe(!list ? list.error() : dir.error()));
    co_return;
  }
  for (const auto& file : notes) {
    auto note = json::from_str<BotFolderNote>(file.text);
    if (!note) {
      log_line("[bot sweep err] could not read " + log_safe(file.file.string()) + ": " +
               log_safe(note.error().to_string()));
      continue;
    }
    // A match by id or by path is enough to count as listed, so a folder that some record still
    // points to is not deleted.
    const bool listed = std::ranges::any_of(
        *list, [&](const Bot& bot) { return bot.id == note->id || bot.path == note->folder; });
    if (!listed) {
      auto job = [&] {
        std::error_code ec;
        // The crash may have come before the folder, or even the bots folder, was made. Nothing is
        // left to remove then, whereas delete_bot_folder_blocking would report failure for a
        // missing bots folder.
        if (!fs::exists(fs::symlink_status(note->folder, ec))) return true;
        return delete_bot_folder_blocking(*dir, note->folder);
      };
      auto removed = co_await runtime::spawn_blocking(job);
      if (!removed || !*removed) {
        log_line("[bot sweep err] could not remove " + log_safe(note->folder));
        // Skipping the clearing below keeps the note, so the next start tries this folder again.
        continue;
      }
      log_line("[bot sweep] removed " + log_safe(note->folder) +
               ", a bot's folder that a crash cut before the bot was listed");
    } else {
      auto bot = std::ranges::find(*list, note->id, &Bot::id);
      // The bot may have counted as listed by its path alone, in which case no entry has the noted
      // id.
      if (bot != list->end()) co_await finish_bot_history(*bot);
    }
    co_await store::clear_unfinished(file.file);
  }
}

bool delete_bot_folder_blocking(const fs::path& bots_folder, const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(bots_folder, ec);
  if (ec) return false;
  const fs::path normal = folder.lexically_normal();
  for (const auto& part : normal) {
    // lexically_normal has already folded pairs such as "a/../b" into "b"; a ".." that remains
    // climbs out of where a relative path starts.
    if (part == "..") return false;
  }
  fs::path name = normal.filename();
  fs::path parent = normal.parent_path();
  // For "/data/bots/x/" the filename is empty and the parent is "/data/bots/x", so name and parent
  // move up one step. An empty path or "/" still has no name afterwards and is refused below.
  if (name.empty()) {  // a trailing "/"
    name = parent.filename();
    parent = parent.parent_path();
  }
  if (name.empty() || name == "." || name == "..") return false;
  // Only the parent is resolved. Resolving the last part too would turn a link into its target,
  // and the target would then be what gets deleted.
  const fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return false;
  const fs::path target = real_parent / name;
  // Compared part by part: with root "/data/bots", the target "/data/bots/x" uses up the root and
  // has "x" left, so it passes. The root itself has nothing left, and "/data/bots-old/x" differs
  // at the second name, though it shares the leading characters.
  auto inside = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (inside.first != root.end() || inside.second == target.end()) return false;
  // remove_all removes a link itself, never what it points at.
  fs::remove_all(target, ec);
  return !ec;
}

asio::awaitable<Result<>> remove_bot(std::string id, BotRemovalSteps steps) {
  // Code that needs both locks has to take them in this order, or two callers could wait for each
  // other. own is declared before its guard and so outlives it.
  auto own = bot_lock(id);
  auto own_guard = co_await own->lock();
  auto list_guard = co_await bots_lock().lock();
  auto list_or = co_await read_bots_file();
  auto list = CO_TRY(std::move(list_or));
  auto it = std::ranges::find(list, id, &Bot::id);
  if (it == list.end()) co_return Result<>{};
  // A copy, because the erase and the move of the list below would leave the iterator dangling
  // while later steps still need the bot.
  const Bot bot = *it;
  CO_TRY_VOID(co_await steps.stop_chats(bot));
  // Noted before the record goes: the next start finishes a removal that a
  // crash cut after it.
  const BotFolderNote noting{.id = bot.id, .folder = bot.path};
  auto noted = co_await store::note_unfinished(kBotRemovalNoteKind, json::to_string(noting));
  const fs::path note = CO_TRY(std::move(noted));
  list.erase(it);
  if (auto saved = co_await write_bots_file(std::move(list)); !saved) {
    // The removal did not take place, so the note of it goes as well.
    co_await store::clear_unfinished(note);
    co_return saved;
  }
  crash_point("bot unlisted");

  // With the record gone there is no way back, so a failure in these steps is logged and the
  // removal carries on.
  auto routines = co_await steps.drop_routines(bot);
  if (!routines) log_line("[routines] " + routines.error());
  auto library = co_await steps.forget_library(bot);
  if (!library) log_line("[library] " + library.error());

  auto dir_or = co_await bots_dir();
  // Failing here returns with the note still in place, so finish_cut_bot_removals deletes the
  // folder at the next start.
  auto dir = CO_TRY(std::move(dir_or));
  auto job = [&] { return delete_bot_folder_blocking(dir, bot.path); };
  co_await runtime::spawn_blocking(job);
  // Done as far as it goes: a folder outside the bots folder stays for good.
  co_await store::clear_unfinished(note);
  co_return Result<>{};
}

asio::awaitable<void> finish_cut_bot_removals(BotRemovalSteps steps) {
  auto notes = co_await store::unfinished_notes(kBotRemovalNoteKind);
  if (notes.empty()) co_return;
  auto guard = co_await bots_lock().lock();
  auto list = co_await read_bots_file();
  auto dir = co_await bots_dir();
  if (!list || !dir) {
    log_line("[bot sweep err] " + log_safe(!list ? list.error() : dir.error()));
    co_return;
  }
  for (const auto& file : notes) {
    auto note = json::from_str<BotFolderNote>(file.text);
    if (!note) {
      log_line("[bot sweep err] could not read " + log_safe(file.file.string()) + ": " +
               log_safe(note.error().to_string()));
      continue;
    }
    // Still listed: the crash came before its record went, and it stays.
    if (std::ranges::find(*list, note->id, &Bot::id) == list->end()) {
      // The record is gone, so the steps receive a bot with only id and path set and must manage
      // with those.
      Bot bot;
      bot.id = note->id;
      bot.path = note->folder;
      auto routines = co_await steps.drop_routines(bot);
      if (!routines) log_line("[routines] " + log_safe(routines.error()));
      auto library = co_await steps.forget_library(bot);
      if (!library) log_line("[library] " + log_safe(library.error()));
      auto job = [&] {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(note->folder, ec))) return true;
        return delete_bot_folder_blocking(*dir, note->folder);
      };
      auto removed = co_await runtime::spawn_blocking(job);
      if (!removed || !*removed) {
        log_line("[bot sweep err] could not remove " + log_safe(note->folder));
        // The note stays, so the next start runs the two steps above again for this bot; they have
        // to tolerate being repeated.
        continue;
      }
      log_line("[bot sweep] finished removing the bot " + log_safe(note->id) +
               ", whose removal a crash cut");
    }
    co_await store::clear_unfinished(file.file);
  }
}

}  // namespace nolm::bots

// The catalogue of other apps over a fake XDG_DATA_HOME and XDG_DATA_DIRS
// whose desktop entries name fake programs: what counts, which entry wins,
// icons, the Exec rules, and what opening a path runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "apps_catalogue/catalogue.h"
#include "apps_catalogue/desktop_entry.h"
#include "base/base64.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::eventually;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using Words = std::vector<std::string>;

// A quoted part joins the text it touches, so `"glued"on` is the single word gluedon, and a bare
// pair of quotes still counts as an empty word. Inside quotes a backslash frees a quote, dollar,
// backtick or backslash, and $HOME stays as those five characters instead of being looked up. An
// open quote or a trailing backslash gives no words at all, not the part read so far.
TEST(DesktopEntries, SplitExecByTheFormatsQuoting) {
  struct Case {
    const char* exec;
    std::optional<Words> words;
  } cases[] = {
      {"code --new-window %F", Words{"code", "--new-window", "%F"}},
      {"  spaced   out  ", Words{"spaced", "out"}},
      {R"("/opt/My App/run" --x "a \"q\" \$HOME \\ \`b\`")",
       Words{"/opt/My App/run", "--x", "a \"q\" $HOME \\ `b`"}},
      {R"(prog "glued"on)", Words{"prog", "gluedon"}},
      {R"(prog "")", Words{"prog", ""}},
      {R"(prog "unbalanced)", std::nullopt},
      {R"(prog ends\)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_exec(c.exec), c.words) << c.exec;
}

// Codes are replaced after the splitting, so a file name with a space stays inside its one word:
// `--file=%f` becomes `--file=/w/a b.txt`. `%i` is the code that grows into two words, `--icon`
// and the icon's name. Words made of a code without a value here, such as `%d` or `%v`, disappear,
// while `100%%` becomes `100%`. The flag reports whether a file code took the files.
TEST(DesktopEntries, FieldCodesStandForTheFileIconNameAndEntry) {
  ExecFields fields;
  fields.files = Words{"/w/a b.txt"};
  fields.icon = "vscode";
  fields.name = "VS Code";
  fields.entry_file = "/apps/code.desktop";
  struct Case {
    Words words;
    Words out;
    bool used;
  } cases[] = {
      {{"code", "%F"}, {"code", "/w/a b.txt"}, true},
      {{"code", "%U"}, {"code", "/w/a b.txt"}, true},
      {{"code", "--file=%f"}, {"code", "--file=/w/a b.txt"}, true},
      {{"code", "%u", "%i", "%c", "%k"},
       {"code", "/w/a b.txt", "--icon", "vscode", "VS Code", "/apps/code.desktop"},
       true},
      {{"code", "%d", "%D", "%n", "%N", "%v", "%m", "100%%"}, {"code", "100%"}, false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that a true left by an earlier one can't pass for the last case,
    // which expects false.
    bool used = false;
    EXPECT_EQ(expand_exec(c.words, fields, &used), c.out) << c.words.back();
    EXPECT_EQ(used, c.used) << c.words.back();
  }
  // With no files and no icon the codes leave no empty words behind, which a program would take
  // for real arguments. The flag may be left out by a caller that has no use for it.
  ExecFields none;
  EXPECT_EQ(expand_exec({"term", "%f", "%F", "%i"}, none), Words{"term"});
}

// Only the [Desktop Entry] group is read: the Exec lines of the groups before and after it must
// not replace its own, nor may the translated Name[fr] replace Name. Blanks around the equals sign
// go, and `\s` in a value becomes a space, so `code\s--x %F` reads as `code --x %F`. Text without
// that group gives no entry, rather than an empty one.
TEST(DesktopEntries, TheEntryGroupsKeysWithTheirEscapes) {
  auto entry = parse_desktop_entry(
      "# comment\n[Other]\nExec=wrong\n[Desktop Entry]\nType=Application\nName=Code\n"
      "Name[fr]=Le code\nExec=code\\s--x %F\nTryExec = /usr/bin/code\nIcon=vscode\n"
      "Hidden=true\n[Desktop Action new]\nExec=other\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, "Application");
  EXPECT_EQ(entry->name, "Code");
  EXPECT_EQ(entry->exec, "code --x %F");
  EXPECT_EQ(entry->try_exec, "/usr/bin/code");
  EXPECT_EQ(entry->icon, "vscode");
  EXPECT_TRUE(entry->hidden);
  EXPECT_FALSE(parse_desktop_entry("[Other]\nExec=x\n"));
}

// The row is chosen by file name alone, whatever its folder and letter case, so /opt/Alacritty is
// treated as alacritty. The form matters: some take the folder joined by an equals sign, others as
// a word of its own, and wezterm needs its start command first. A terminal without a known flag
// gets no words; opening then relies on the working folder, as the xterm case further down shows.
TEST(Catalogue, TerminalFlagsByProgram) {
  struct Case {
    const char* program;
    Words words;
  } cases[] = {
      {"/usr/bin/gnome-terminal", {"--working-directory=/w"}},
      {"kgx", {"--working-directory=/w"}},
      {"ptyxis", {"--working-directory=/w"}},
      {"xfce4-terminal", {"--working-directory=/w"}},
      {"tilix", {"--working-directory=/w"}},
      {"terminator", {"--working-directory=/w"}},
      {"foot", {"--working-directory=/w"}},
      {"/usr/bin/konsole", {"--workdir", "/w"}},
      {"kitty", {"--directory", "/w"}},
      {"alacritty", {"--working-directory", "/w"}},
      {"/opt/Alacritty", {"--working-directory", "/w"}},
      {"/usr/bin/Konsole", {"--workdir", "/w"}},
      {"wezterm", {"start", "--cwd", "/w"}},
      {"/usr/bin/xterm", {}},
      {"ghostty", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(terminal_launch_args(c.program, "/w"), c.words) << c.program;
}

// Each test builds its own programs and data folders under scratch_, and the environment variables
// point the scan at them. The catalogue and the icon renderer live outside the fixture, so both
// are put back around each test; otherwise remembered icons would upset the count in drawn_.
class CatalogueOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_catalogue_for_tests();
    // Stands in for real drawing: the result only names the icon asked for, which lets url()
    // foretell it. Calls are counted before the failing case returns, so an icon that can't be
    // drawn counts too.
    set_icon_renderer([this](const std::string& icon) -> std::optional<std::string> {
      ++drawn_;
      if (icon == "no-such-icon") return std::nullopt;
      return "PNG:" + icon;
    });
  }
  void TearDown() override {
    // The renderer holds a pointer to this fixture, so it has to go before the fixture is
    // destroyed.
    set_icon_renderer(nullptr);
    reset_catalogue_for_tests();
  }
  // The script writes to a temporary name and moves it into place, so a test that sees the file
  // named record can read all of it at once. The scratch path stands in single quotes within the
  // script and so must not contain one.
  fs::path program(const std::string& name) {
    fs::create_directories(bin_);
    fs::path path = bin_ / name;
    // Records its working folder and each argument on a line, renamed whole.
    write_file(path, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                         (scratch_ / "record.tmp").native() + "'\nmv '" +
                         (scratch_ / "record.tmp").native() + "' '" +
                         (scratch_ / "record").native() + "'\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // The id is the whole file name, its .desktop ending included, and the body starts after the
  // group header, which is added here.
  void entry(const fs::path& dir, const std::string& id, const std::string& body) {
    fs::create_directories(dir / "applications");
    write_file(dir / "applications" / id, "[Desktop Entry]\n" + body);
  }
  // Must match what the renderer in SetUp returns: both put the same prefix before the icon's
  // name.
  static std::string url(const std::string& icon) {
    return "data:image/png;base64," + base64_encode("PNG:" + icon);
  }

  // The order of these members matters. The paths are built from scratch_, the two lists from the
  // paths, and the environment guards take pointers into the strings. Destruction runs backwards,
  // so the guards end before the strings and the folder they refer to.
  TempDir scratch_;
  fs::path bin_ = scratch_ / "bin";
  fs::path home_data_ = scratch_ / "home-data";
  fs::path sys1_ = scratch_ / "sys1";
  fs::path sys2_ = scratch_ / "sys2";
  // The fake programs come first, so a bare name finds them before a real program of that name;
  // the system folders stay because the scripts call mv.
  std::string path_ = bin_.native() + ":/usr/bin:/bin";
  // Earlier folders take precedence, so sys1_ is asked before sys2_.
  std::string data_dirs_ = sys1_.native() + ":" + sys2_.native();
  ScopedEnv path_env_{"PATH", path_.c_str()};
  ScopedEnv data_home_{"XDG_DATA_HOME", home_data_.c_str()};
  ScopedEnv data_dirs_env_{"XDG_DATA_DIRS", data_dirs_.c_str()};
  int drawn_ = 0;
};

// Seven programs are on PATH but four are listed: konsole, emacs and kate are dropped for what
// their entries say, not for being missing. The expected order is editor, terminals, then files,
// although nautilus is written before xterm. The entries carry no Name, so the names shown are the
// catalogue's own.
TEST_F(CatalogueOnDisk, ListsWhatCountsInCatalogueOrderWithIcons) {
  program("code");
  program("gnome-terminal");
  program("nautilus");
  program("konsole");
  program("emacs");
  program("kate");
  program("xterm");
  fs::path icon_file = scratch_ / "terminal.png";
  // The home entry wins over the system one, which names no program.
  entry(home_data_, "code.desktop", "Type=Application\nExec=code --new-window %F\nIcon=vscode\n");
  entry(sys1_, "code.desktop", "Type=Application\nExec=/nowhere/code %F\n");
  // An icon may be an absolute path, which reaches the renderer unchanged. The file is never
  // created, since the fake renderer doesn't open it.
  entry(sys1_, "org.gnome.Terminal.desktop",
        "Type=Application\nTryExec=gnome-terminal\nExec=gnome-terminal\nIcon=" +
            icon_file.native() + "\n");
  entry(sys2_, "org.gnome.Nautilus.desktop", "Type=Application\nExec=nautilus --new-window %U\n");
  // Hidden in the home folder hides the system entry.
  entry(home_data_, "org.kde.konsole.desktop", "Type=Application\nExec=konsole\nHidden=true\n");
  // Valid by itself, so konsole would be listed if the scan went on to the next folder after
  // meeting the hidden entry.
  entry(sys2_, "org.kde.konsole.desktop", "Type=Application\nExec=konsole\n");
  // A TryExec that is missing, unbalanced quotes, not an application.
  entry(sys1_, "kitty.desktop", "Type=Application\nTryExec=kitty\nExec=konsole\n");
  entry(sys1_, "emacs.desktop", "Type=Application\nExec=\"emacs %F\n");
  entry(sys1_, "org.kde.kate.desktop", "Type=Link\nExec=kate\n");
  // The second id of a row, with an icon the theme lacks.
  entry(sys2_, "xterm.desktop", "Type=Application\nExec=xterm\nIcon=no-such-icon\n");

  auto apps = scan_installed_apps();
  // Parsing makes the comparison blind to key order, which is why the raw text is looked at
  // separately below.
  nlohmann::json listed = nlohmann::json::parse(json::to_string(apps));
  nlohmann::json expected = nlohmann::json::array({{{"path", (bin_ / "code").native()},
                                                    {"name", "VS Code"},
                                                    {"kind", "editor"},
                                                    {"icon", url("vscode")},
                                                    {"folders", true}},
                                                   {{"path", (bin_ / "gnome-terminal").native()},
                                                    {"name", "GNOME Terminal"},
                                                    {"kind", "terminal"},
                                                    {"icon", url(icon_file.native())},
                                                    {"folders", true}},
                                                   {{"path", (bin_ / "xterm").native()},
                                                    {"name", "XTerm"},
                                                    {"kind", "terminal"},
                                                    {"icon", nullptr},
                                                    {"folders", true}},
                                                   {{"path", (bin_ / "nautilus").native()},
                                                    {"name", "Files"},
                                                    {"kind", "files"},
                                                    {"icon", nullptr},
                                                    {"folders", true}}});
  EXPECT_EQ(listed, expected);
  // The first key order is the record's.
  EXPECT_TRUE(json::to_string(apps).starts_with(R"([{"path":)"));
  // Each path's icon is drawn once (nautilus has none to draw).
  EXPECT_EQ(drawn_, 3);
  // The three drawings are vscode, terminal.png and no-such-icon. A second scan adds none, so the
  // failed one is remembered as well.
  EXPECT_EQ(scan_installed_apps(), apps);
  EXPECT_EQ(drawn_, 3);
}

TEST_F(CatalogueOnDisk, OpeningRunsTheEntrysExecWithThePathAsOneArgument) {
  program("code");
  program("gnome-terminal");
  program("nautilus");
  program("xterm");
  entry(sys1_, "code.desktop", "Type=Application\nExec=code --new-window %F\n");
  entry(sys1_, "org.gnome.Terminal.desktop", "Type=Application\nExec=gnome-terminal\n");
  entry(sys1_, "org.gnome.Nautilus.desktop", "Type=Application\nExec=nautilus --new-window %U\n");
  entry(sys1_, "debian-xterm.desktop", "Type=Application\nExec=xterm\n");
  // Settles that all four count before any plan is made, so a bad entry shows up here and not as a
  // refusal later.
  ASSERT_EQ(scan_installed_apps().size(), 4u);

  fs::path folder = scratch_ / "project dir";
  fs::create_directories(folder);
  // The name has a space, quotes and a command substitution: a shell that got hold of it would
  // split it or create a file named x.
  const std::string file = (folder / "a b \"$(touch x)\".txt").native();
  write_file(file, "");
  const std::string code = (bin_ / "code").native();
  const std::string term = (bin_ / "gnome-terminal").native();
  const std::string files = (bin_ / "nautilus").native();
  // The first word of argv is the one written in Exec, not the full path of the app. The folder is
  // where the program starts: the path itself if it is a folder, else its parent. Terminals open
  // on that folder and never see the file, while the file manager gets --select before a file but
  // not before a folder.
  struct Case {
    std::string app;
    std::string path;
    Words argv;
    std::string folder;
  } cases[] = {
      {code, file, {"code", "--new-window", file}, folder.native()},
      {code, folder.native(), {"code", "--new-window", folder.native()}, folder.native()},
      {term, file, {"gnome-terminal", "--working-directory=" + folder.native()}, folder.native()},
      {(bin_ / "xterm").native(), folder.native(), {"xterm"}, folder.native()},
      {files, file, {"nautilus", "--new-window", "--select", file}, folder.native()},
      {files, folder.native(), {"nautilus", "--new-window", folder.native()}, folder.native()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + " " + c.path);
    auto plan = plan_open_in_app(c.app, c.path);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->argv, c.argv);
    EXPECT_EQ(plan->folder, c.folder);
    EXPECT_EQ(plan->label, fs::path(c.app).filename().native());
  }
  EXPECT_EQ(plan_open_in_app(code, "/gone/away/file").error(), "/gone/away/file does not exist");
  // The program exists, yet it is refused because the catalogue doesn't list it: a path on disk is
  // not enough to be run.
  EXPECT_EQ(plan_open_in_app("/bin/sh", file).error(), "/bin/sh is no longer installed");

  // Run for real: the editor gets the odd name as one word, and no shell
  // ever sees it.
  auto opened = runtime::Runtime::global().block_on(open_in_app(code, file));
  ASSERT_TRUE(opened) << opened.error();
  // The program runs on its own and may finish after the call has returned, so its record is
  // waited for.
  eventually([&] { return fs::exists(scratch_ / "record"); }, 30s);
  EXPECT_EQ(read_file(scratch_ / "record"), folder.native() + "\n--new-window\n" + file + "\n");
  // A substitution run by a shell would have left x in the working folder; the scratch folder is
  // checked as well.
  EXPECT_FALSE(fs::exists(folder / "x"));
  EXPECT_FALSE(fs::exists(scratch_ / "x"));
}

TEST_F(CatalogueOnDisk, AnAppInstalledSinceTheListingIsFoundByANewOneAndAGoneOneIsRefused) {
  program("code");
  entry(sys1_, "code.desktop", "Type=Application\nExec=code %F\n");
  // Never listed: open_in_app lists by itself and finds it.
  auto plan = plan_open_in_app((bin_ / "code").native(), scratch_.path().native());
  ASSERT_TRUE(plan) << plan.error();
  // Uninstalled since: the new listing drops it.
  fs::remove(bin_ / "code");
  // The desktop entry is still there, so it is the missing program that takes the app off the
  // list.
  EXPECT_TRUE(scan_installed_apps().empty());
  EXPECT_EQ(plan_open_in_app((bin_ / "code").native(), scratch_.path().native()).error(),
            (bin_ / "code").native() + " is no longer installed");
}

}  // namespace
}  // namespace nolm::apps

// The nolm-devaze program itself: its flags, and its standard input read
// only with "--child", whose end quits it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::program_path;
using nolm::testing::slurp;
using nolm::testing::TempDir;

struct Ran {
  int status;
  std::string out;
};

// DISPLAY is taken out of the environment, so these flags have to work without a screen. The old
// output file is removed first, so that a run cannot be judged by what the run before it printed.
Ran run_devaze(const TempDir& scratch, const std::vector<std::string>& args) {
  const fs::path out = scratch / "out.txt";
  fs::remove(out);
  Program p = nolm::testing::start_program_at(program_path("nolm-devaze"), args,
                                              environment_with({{"DISPLAY", std::nullopt}}), out);
  int status = p.wait(std::chrono::seconds(60));
  return {status, slurp(out)};
}

TEST(DevazeProgram, FlagsAnswerWithoutStartingAnything) {
  TempDir scratch;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string version = "nolm-devaze 0.1.0\n";
  const std::string frames = (scratch / "frames").string();
  const std::string levels = (scratch / "levels.csv").string();
  nolm::testing::write_file(levels, "name,t,level\nf1,0,0\n");
  const std::string big = (scratch / "big").string();
  // The order in which flags are looked at matters here. "--version" wins although the size "x" is
  // no number, and "--orb-png" wins over an "--orb-csv" whose values are never complained about.
  // In the rows after them the size and the scale are refused before the missing file "levels" is.
  // Errors land in the same output as normal text.
  const Case cases[] = {
      {{"--version"}, 0, version},
      {{"--orb-png", frames, "--orb-csv", "l", "x", "1", "d", "--version"}, 0, version},
      {{"--orb-png", frames, "--orb-csv", "l", "24", "2", "d"}, 0, ""},
      {{"--orb-csv", "levels", "big", "2", "frames"},
       1,
       "a size in points: invalid float literal\n"},
      {{"--orb-csv", "levels", "24", "-1", "frames"},
       1,
       "a scale: invalid digit found in string\n"},
      // The pixel count is refused past 32767, also where 32 bits would
      // wrap it (178956971 × 24 is 8 modulo 2^32).
      {{"--orb-csv", levels, "24", "2000", big},
       1,
       "orb frames written: a frame of 48000 pixels is larger than 32767\n"},
      {{"--orb-csv", levels, "24", "178956971", big},
       1,
       "orb frames written: a frame of 4294967304 pixels is larger than 32767\n"},
  };
  // All rows share one scratch folder, so what they wrote can be checked after the loop.
  for (const auto& c : cases) {
    Ran r = run_devaze(scratch, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.at(0);
    EXPECT_EQ(r.out, c.out) << c.args.at(0);
  }
  size_t written = 0;
  // The comparison adds 1 for a file ending in ".png" and 0 for another one.
  for (const auto& e : fs::directory_iterator(frames)) written += e.path().extension() == ".png";
  EXPECT_EQ(written, 12u);
  EXPECT_TRUE(fs::exists(scratch / "frames" / "orb80-rest.png"));
  EXPECT_TRUE(fs::exists(scratch / "frames" / "orb24-transcribing.png"));
  EXPECT_TRUE(fs::is_empty(big));  // the folder is made first, then no frame
  // "+2" is accepted as a scale: the run gets as far as the missing file and complains about that.
  Ran missing = run_devaze(scratch, {"--orb-csv", (scratch / "none.csv").string(), "24", "+2",
                                     (scratch / "csv").string()});
  EXPECT_EQ(missing.status, 1);
  // Only the beginning is compared, as the reason that follows the path is not fixed by this test.
  EXPECT_TRUE(missing.out.starts_with("orb frames written: could not read " +
                                      (scratch / "none.csv").string() + ": "))
      << missing.out;
}

// A running overlay with a pipe on its standard input.
struct Overlay {
  Overlay(const TempDir& scratch, const std::string& name, const std::string& display,
          std::vector<std::string> args) {
    int fds[2];
    // With O_CLOEXEC the overlay started second does not inherit the write end of the first one's
    // pipe. If it did, closing that end here would not bring the end of input.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const fs::path data = scratch / (name + "-data");
    fs::create_directories(data);
    // Data, runtime, configuration and home folders carry the overlay's name, so two overlays in
    // one scratch folder share none of them. The runtime folder is open to its owner alone.
    const fs::path run = scratch / (name + "-run");
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    program.emplace(nolm::testing::start_program_at(
        program_path("nolm-devaze"), args,
        environment_with({{"DISPLAY", display},
                          {"NOLM_HOME", data.string()},
                          {"XDG_RUNTIME_DIR", run.string()},
                          {"XDG_CONFIG_HOME", (scratch / (name + "-config")).string()},
                          {"HOME", (scratch / (name + "-home")).string()}}),
        scratch / (name + ".err"), true, fds[0]));
    ::close(fds[0]);
    // This side keeps just the write end, and the overlay reads the other one as its standard
    // input.
    input = fds[1];
  }
  ~Overlay() {
    // A destructor's body runs before the members are destroyed, so the pipe is closed before the
    // program object goes.
    if (input >= 0) ::close(input);
  }
  void write_line(const std::string& line) {
    std::string out = line + "\n";
    EXPECT_EQ(::write(input, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }
  void close_input() {
    ::close(input);
    // The -1 keeps the destructor from closing the number a second time, when it might already
    // belong to another file.
    input = -1;
  }
  // Its UI thread is up once the link thread it starts before it runs.
  bool started() {
    // The threads of a process are listed under /proc with their names, and "comm" ends in a
    // newline, hence the test on the beginning. A process that is gone yields an empty walk
    // through the error code, not an exception.
    return nolm::testing::eventually(
        [&] {
          std::error_code ec;
          for (const auto& task :
               fs::directory_iterator("/proc/" + std::to_string(program->pid()) + "/task", ec)) {
            if (slurp(task.path() / "comm").starts_with("devaze-server")) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
  }
  std::optional<Program> program;
  int input = -1;
};

TEST(DevazeProgram, ReadsItsParentOnlyWithChildAndQuitsWhenThePipeCloses) {
  TempDir scratch;
  // A display each: the second overlay's capture-key grab on a shared one
  // would be refused, and its hook thread says so.
  nolm::testing::Xvfb x(scratch.path());
  ASSERT_FALSE(x.display().empty()) << x.output();
  TempDir scratch_child;
  nolm::testing::Xvfb x_child(scratch_child.path());
  ASSERT_FALSE(x_child.display().empty()) << x_child.output();
  Overlay plain(scratch, "plain", x.display(), {});
  Overlay child(scratch, "child", x_child.display(), {"--child"});
  ASSERT_TRUE(plain.started()) << plain.program->stderr_text();
  ASSERT_TRUE(child.started()) << child.program->stderr_text();
  // Both overlays get the same bytes and the same end of input, so the flag is what makes the
  // difference in how they react.
  for (Overlay* o : {&plain, &child}) {
    o->write_line(R"(waiting {"id":"s1","note":"n"} trailing)");
    o->write_line("done s1");
    o->write_line("prefs");
    o->close_input();
  }
  EXPECT_EQ(child.program->wait(std::chrono::seconds(60)), 0) << child.program->stderr_text();
  const std::string err = child.program->stderr_text();
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix.
  // The single newline below shows that "done s1" and "prefs" were taken without a word.
  EXPECT_EQ(err.rfind("[devaze] unreadable waiting line: trailing characters at line 1 column", 0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Without "--child" the same bytes were never read, and it runs on.
  EXPECT_EQ(plain.program->wait(std::chrono::milliseconds(200)), -1);
  // A wait that ends with -1 found the program still running. Its empty output shows that the
  // unreadable line was not noticed.
  EXPECT_EQ(plain.program->stderr_text(), "");
}

}  // namespace
}  // namespace nolm::devaze

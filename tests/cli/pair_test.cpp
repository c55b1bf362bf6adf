// The pairing link as a QR code in the terminal: drawn, made an image again
// and decoded by zbar; `server pair`'s inputs and refusals; `machine share`
// against the fake app.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/os_error.h"
#include "cli/pair.h"
#include "fake_app_fixture.h"
#include "shared/endpoint.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The drawn code as ink on paper (filled characters are light), scaled up,
// decoded by zbarimg.
std::string decode(const std::string& drawn, const fs::path& folder) {
  // The three block characters take three bytes each in UTF-8 and the space one, which is what the
  // step through the line relies on.
  const std::string blank = " ", lower = "\u2584", upper = "\u2580", full = "\u2588";
  std::vector<std::vector<bool>> light;  // rows of modules
  for (const std::string& line : lines_of(drawn)) {
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      const bool space = line[i] == ' ';
      const std::string cell = line.substr(i, space ? 1 : 3);
      i += cell.size();
      top.push_back(cell == upper || cell == full);
      bottom.push_back(cell == lower || cell == full);
    }
    // Each text line holds two rows of modules, the upper halves first; swapping them would
    // scramble the code.
    light.push_back(top);
    light.push_back(bottom);
  }
  // Each module becomes 4 by 4 pixels: a drawing of 17 lines and 33 columns gives a bitmap 132
  // wide and 136 high.
  const int scale = 4;
  const size_t width = light.front().size();
  std::string image =
      "P1\n" + std::to_string(width * scale) + " " + std::to_string(light.size() * scale) + "\n";
  for (const auto& row : light)
    for (int r = 0; r < scale; ++r) {
      // In a plain PBM file 1 is black, so light modules are written as 0.
      for (bool lit : row)
        for (int c = 0; c < scale; ++c) image += lit ? "0 " : "1 ";
      image += "\n";
    }
  write_file(folder / "code.pbm", image);
  // The path stands in single quotes for the shell, so the folder's name must not contain one.
  // --raw leaves out the symbol type that zbarimg would print before the text.
  std::string out = run_text("zbarimg --raw -q '" + (folder / "code.pbm").string() + "'");
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// A version 2 code has 25 modules a side, and four quiet ones on each edge make 33. Two rows share
// a line, so the 33 rows need one added and fill 17 lines.
TEST(DrawQr, AVersionTwoCodeIsSeventeenLinesOfThirtyThreeAndDecodes) {
  TempDir dir;
  const std::string text = "nolm://connect?url=ab";  // 21 bytes: version 2 at level M
  auto drawn = cli::draw_qr(text);
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_FALSE(drawn->ends_with('\n'));
  auto lines = lines_of(*drawn);
  ASSERT_EQ(lines.size(), 17u);
  std::string all_full, all_upper;
  for (int i = 0; i < 33; ++i) all_full += "\u2588", all_upper += "\u2580";
  EXPECT_EQ(lines.front(), all_full) << "two rows of quiet zone";
  EXPECT_EQ(lines.back(), all_upper) << "the last quiet row over the added dark row";
  for (const auto& line : lines) {
    size_t columns = 0;
    // Counts characters, not bytes: a space moves on by 1 and a block by 3, so a line of 33 full
    // blocks is 99 bytes long.
    for (size_t i = 0; i < line.size(); i += line[i] == ' ' ? 1 : 3) ++columns;
    EXPECT_EQ(columns, 33u);
  }
  EXPECT_EQ(decode(*drawn, dir.path()), text);
  // Too long for version 40: the encoder's refusal.
  auto refused = cli::draw_qr(std::string(5000, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error_text(ERANGE));
}

// Gives each test its own data folder and its own folder of commands. A test writes only the files
// it needs, so what is missing is part of the case.
class ServerPair : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(bin_);
    // A machine name with a space, as hostname prints it.
    write_file(bin_ / "hostname", "#!/bin/sh\necho '  My Box  '\n");
    fs::permissions(bin_ / "hostname", fs::perms::owner_all);
  }
  // The test's folder comes first in PATH, so its hostname is found before the system's, and the
  // system folders stay for everything else.
  NolmRun pair() {
    return run_nolm({"server", "pair"}, {.env = {{"NOLM_HOME", data_.string()},
                                                 {"PATH", bin_.string() + ":/usr/bin:/bin"}},
                                         .cwd = dir_.path()});
  }
  // Has to be declared before data_ and bin_, which are built from it; members are initialised in
  // the order of declaration.
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path bin_ = dir_ / "bin";
};

TEST_F(ServerPair, DrawsTheLinkAndTheDimNoteReachesAFileAsItIs) {
  // The blanks and newlines around the values must not reach the link, but the space inside the
  // token must, as %20.
  write_file(data_ / "tunnel-url", "  https://tunnel.example/x\n");
  write_file(data_ / "serve-token", "tok en\n");
  NolmRun run = pair();
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string tail =
      "\n\nPoint the iPhone's Camera at this, or scan it from Nolm's Add server.\n\n"
      "\x1b[2mAnyone holding it can use this server.\x1b[0m\n";
  // Has to stop the test on failure: the next line subtracts the tail's length, which would wrap
  // around for a shorter output.
  ASSERT_TRUE(run.out.ends_with(tail)) << run.out;
  const std::string link = decode(run.out.substr(0, run.out.size() - tail.size()), dir_.path());
  // The link is spelled out here as well, since comparing with connect_link() alone would pass if
  // both sides had the same mistake.
  EXPECT_EQ(link, "nolm://connect?url=wss%3A%2F%2Ftunnel.example%2Fx&token=tok%20en&name=My%20Box");
  EXPECT_EQ(link, shared::connect_link("https://tunnel.example/x", "tok en", "My Box"));
}

// On a terminal the note is dim too, whatever NO_COLOR says.
TEST_F(ServerPair, ATerminalGetsTheDimNoteWhateverNoColorSays) {
  write_file(data_ / "tunnel-url", "https://tunnel.example/x\n");
  write_file(data_ / "serve-token", "tok\n");
  const std::string note = "Anyone holding it can use this server.";
  struct Case {
    std::optional<std::string> no_color;
    std::string shown;
  } cases[] = {
      {std::nullopt, "\x1b[2m" + note + "\x1b[0m"},
      {"", "\x1b[2m" + note + "\x1b[0m"},
      {"1", "\x1b[2m" + note + "\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color.value_or("unset"));
    // script(1) gives the run a terminal and copies what it shows.
    NolmRun run = run_program(
        "/usr/bin/script", {"-q", "-e", "-c", program_path("nolm") + " server pair", "/dev/null"},
        {.env = {{"NOLM_HOME", data_.string()},
                 {"PATH", bin_.string() + ":/usr/bin:/bin"},
                 {"NO_COLOR", c.no_color}},
         .cwd = dir_.path()});
    // The -e option makes script return the command's own status, so a failing nolm is seen here.
    ASSERT_EQ(run.status, 0) << run.err;
    // Searched for and not compared whole, because the output also holds the drawing and the
    // terminal may change line ends.
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
  }
}

TEST_F(ServerPair, NeedsAnAddressBeforeTheToken) {
  const std::string no_address =
      "nolm: the server has no public address yet. Turn it on: nolm server tunnel on\n";
  EXPECT_EQ(pair().err, no_address);
  // A file with only blanks counts as no address.
  write_file(data_ / "tunnel-url", " \n\t");
  // The token is not read: an unreadable one does not change the message.
  fs::create_directories(data_ / "serve-token");
  // serve-token is a folder at this point, so reading it would fail for any account, root
  // included.
  NolmRun blank = pair();
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, no_address);
  fs::remove(data_ / "serve-token");
  write_file(data_ / "tunnel-url", "https://t.example");
  EXPECT_EQ(pair().err, "nolm: the server has no token yet; start it first: nolm server start\n");
}

// The line printed follows the app's answer, not the word typed: the first case asks for "on" and
// is told it is off. It goes to the error stream and leaves standard output empty.
TEST_F(Cli, MachineShareLines) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"machines_shared","on":false,"machines":["a"]})", "Machines are not shared.\n"},
      {R"({"status":"machines_shared","on":true,"machines":[]})",
       "Sharing is on. There are no machines to share yet.\n"},
      {R"({"status":"machines_shared","on":true,"machines":["a","b"]})",
       "Sharing a, b with whoever holds this machine's token.\n"},
  };
  for (const auto& [answer, line] : cases) {
    serve(answer);
    NolmRun run = nolm({"machine", "share", "on"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, line);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_TRUE(requests()[0].ends_with("\"cmd\":\"share_machines\",\"on\":true}\n"))
        << requests()[0];
  }
  serve(R"({"status":"error","message":"no"})");
  EXPECT_EQ(nolm({"machine", "share", "off"}).err, "nolm: no\n");
  EXPECT_NE(requests()[0].find(R"("on":false)"), std::string::npos);
  // The argument is matched by case, so ON fails in parsing with 2, while the refused --machine
  // below ends with 1.
  NolmRun capital = nolm({"machine", "share", "ON"});
  EXPECT_EQ(capital.status, 2);
  EXPECT_EQ(nolm({"--machine", "x", "machine", "share", "on"}).status, 1);
}

}  // namespace
}  // namespace nolm::testing

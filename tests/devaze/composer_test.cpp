// The composer's new-task choices: the rules that turn remembered choices
// into what a task is sent with, the lists applied from Nolm's answers and
// when they are asked for, the menus and switches, and draft attachments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devaze/fake_ui.h"
#include "main/model.h"
#include "panel/choices.h"
#include "panel/composer_labels.h"
#include "panel/panel_state.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;
using namespace std::chrono_literals;

AppAnswer answer_ok(const njson& value) {
  return AppAnswer::success(json::Value::from_json(value));
}

// Serialises a command's arguments to compact JSON text, so tests can compare a whole request as
// one string, such as {"path":"/p"} after the command's name.
std::string args_text(const json::Value& v) {
  json::TextWriter w;
  w.value(v);
  return w.take();
}

// The label is built from the id, which is where expectations such as "Label opus" come from.
// Without further arguments the model offers no efforts and names no default.
Model model_entry(std::string id, std::vector<std::string> efforts = {},
                  std::optional<std::string> default_effort = {}) {
  Model m;
  m.id = id;
  m.label = "Label " + id;
  m.efforts = std::move(efforts);
  m.defaultEffort = std::move(default_effort);
  return m;
}

// Runs a real Devaze against a queue in place of Nolm. The model puts requests into link_,
// commands() takes them out and keeps them in sent_, and answer() replies to one and then runs the
// work the reply posted. XDG_CONFIG_HOME points into the scratch folder for the fixture's
// lifetime, so remembered choices start empty in each test.
class DevazeComposer : public ::testing::Test {
 protected:
  DevazeComposer() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {}
  fs::path prefs_file() const { return scratch_ / "config" / "nolm" / "devaze.json"; }
  void put_prefs(std::string_view text) {
    fs::create_directories(prefs_file().parent_path());
    testing::write_file(prefs_file(), text);
  }
  njson prefs() const { return njson::parse(testing::read_file(prefs_file())); }
  // The commands queued since the last call, as "name args".
  std::vector<std::string> commands() {
    // Taking empties the queue, so a second call without new activity returns nothing, and tests
    // use an empty result to show that nothing was asked. Requests that are not a Command are
    // dropped. Each command is also copied into sent_, because its reply is still needed after its
    // text has been checked. It dereferences link_, so a test without a link can't call it.
    std::vector<std::string> out;
    for (auto& r : link_->take_all()) {
      if (auto* c = std::get_if<Command>(&r)) {
        out.push_back(c->name + " " + args_text(c->args));
        sent_.push_back(*c);
      }
    }
    return out;
  }
  // Replies to the oldest open command of this name. The queue is drained first so that a request
  // made just before is found, but its text is discarded: a test that wants to check it must call
  // commands() beforehand. With no open command of that name the value goes nowhere and only the
  // posted work runs.
  void answer(const std::string& name, AppAnswer value) {
    commands();
    for (auto& c : sent_) {
      if (c.name != name || !c.reply) continue;
      c.reply->send(std::move(value));
      // An empty reply marks the command as answered, so the next answer() with the same name
      // reaches the following request.
      c.reply.reset();
      break;
    }
    // The model sees the answer only once the posted work has run; without this the checks after
    // answer() would still read the old state.
    ui_.run_posted();
  }
  // Builds an agent_availability answer. Labels get the prefix "L-", so a label can't be mistaken
  // for the harness it belongs to.
  static njson agents(std::initializer_list<std::pair<const char*, bool>> list) {
    njson out = njson::array();
    for (auto& [h, available] : list)
      out.push_back({{"harness", h}, {"available", available}, {"label", std::string("L-") + h}});
    return out;
  }

  // Must stay declared before config_: members are constructed in declaration order, and config_
  // takes its path from this folder.
  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  FakeUi ui_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  Timings timings_;
  std::unique_ptr<Devaze> model_;
  // Every command taken from the queue so far, oldest first. An entry with a reply is still
  // waiting for its answer, and resetting that reply unanswered drops the request.
  std::vector<Command> sent_;
  // Builds the model from the fixture's current members, so a test that changes link_ has to do so
  // before calling this. A second call replaces the earlier model, and references to that one
  // dangle.
  Devaze& make() {
    model_ =
        std::make_unique<Devaze>(link_, std::make_shared<EventChannel>(), ui_.host(), timings_);
    return *model_;
  }
};

TEST_F(DevazeComposer, RememberedChoicesBecomeWhatATaskIsSentWith) {
  // No keys at all: Claude Code, auto, opus before any list, no effort.
  put_prefs(R"({"placement": "top"})");
  ComposerChoices c = load_composer_choices();
  EXPECT_EQ(c.harness, "claude_code");
  EXPECT_EQ(c.stance, "auto");
  EXPECT_EQ(model_for_harness(c.harness, c.models, c.model_lists), "opus");
  EXPECT_TRUE(worktree_on(c.project, c.worktreeByProject));
  // A harness stored as a number falls back; the other keys still read.
  put_prefs(R"({"harness": 3, "stance": "plan", "models": {"codex": "gpt-old"},
               "efforts": {"opus": "max"}, "worktreeByProject": {"/p": false}})");
  c = load_composer_choices();
  EXPECT_EQ(c.harness, "claude_code");
  EXPECT_EQ(c.stance, "plan");
  EXPECT_EQ(c.models, (std::map<std::string, std::string>{{"codex", "gpt-old"}}));
  EXPECT_EQ(c.efforts, (std::map<std::string, std::string>{{"opus", "max"}}));
  EXPECT_FALSE(worktree_on(std::string("/p"), c.worktreeByProject));
  EXPECT_TRUE(worktree_on(std::string("/q"), c.worktreeByProject));
  EXPECT_TRUE(worktree_on(std::nullopt, c.worktreeByProject));

  struct ModelCase {
    const char* harness;
    std::map<std::string, std::string> chosen;
    std::vector<Model> listed;
    const char* expected;
  };
  // A remembered model counts only while the list contains it, but with no list yet it is taken as
  // it is: "sonnet" stays for claude_code. With neither choice nor list, grok still has a model of
  // its own while opencode gives an empty string.
  const ModelCase models[] = {
      // A stale choice falls to the default when listed, else the first.
      {"codex",
       {{"codex", "gpt-old"}},
       {model_entry("gpt-x"), model_entry("gpt-6.1-sol")},
       "gpt-6.1-sol"},
      {"codex", {{"codex", "gpt-old"}}, {model_entry("gpt-x"), model_entry("gpt-y")}, "gpt-x"},
      {"codex", {{"codex", "gpt-y"}}, {model_entry("gpt-x"), model_entry("gpt-y")}, "gpt-y"},
      // No default: never the first listed model.
      {"opencode", {}, {model_entry("a/b"), model_entry("c/d")}, ""},
      {"opencode", {}, {}, ""},
      {"grok", {}, {}, "grok-4.7"},
      {"claude_code", {{"claude_code", "sonnet"}}, {}, "sonnet"},
  };
  for (const auto& m : models) {
    std::map<std::string, std::vector<Model>> lists;
    // An empty table entry means the list has not been loaded, so the harness gets no key at all
    // instead of an empty list.
    if (!m.listed.empty()) lists[m.harness] = m.listed;
    EXPECT_EQ(model_for_harness(m.harness, m.chosen, lists), m.expected) << m.harness;
  }

  struct EffortCase {
    Model m;
    std::map<std::string, std::string> chosen;
    std::optional<std::string> expected;
  };
  // A remembered effort is used only if the model offers it: "xhigh" against low and high gives
  // "high". The model's default is held to the same condition, so "ultra" against low, high and
  // max gives "high", not the topmost "max". A model without efforts yields none, even when one is
  // remembered for it.
  const EffortCase efforts[] = {
      {model_entry("a", {"low", "medium"}, "max"), {}, "medium"},
      {model_entry("a", {"low", "high", "max"}, "max"), {}, "max"},
      {model_entry("a", {"low", "high", "max"}, "ultra"), {}, "high"},
      {model_entry("a", {"low", "high"}), {{"a", "low"}}, "low"},
      {model_entry("a", {"low", "high"}), {{"a", "xhigh"}}, "high"},
      {model_entry("a"), {{"a", "low"}}, std::nullopt},
  };
  for (const auto& e : efforts)
    EXPECT_EQ(effort_for_model(e.m, e.chosen), e.expected) << e.m.efforts.size();

  struct StanceCase {
    const char* harness;
    const char* stance;
    const char* expected;
  };
  // A stance the harness does not offer is replaced, and the replacement depends on the harness.
  // "plan" becomes "manual" for grok, codex and fx, while an unknown value becomes
  // "bypassPermissions" for grok but "auto" for codex. For pi even "manual" ends as
  // "bypassPermissions".
  const StanceCase stances[] = {
      {"grok", "plan", "manual"},
      {"grok", "auto", "auto"},
      {"grok", "odd", "bypassPermissions"},
      {"claude_code", "plan", "plan"},
      {"codex", "plan", "manual"},
      {"codex", "odd", "auto"},
      {"fx", "plan", "manual"},
      {"pi", "manual", "bypassPermissions"},
      {"pi", "plan", "bypassPermissions"},
  };
  for (const auto& s : stances)
    EXPECT_EQ(effective_stance(s.harness, s.stance), s.expected) << s.harness << " " << s.stance;
}

TEST_F(DevazeComposer, ListsApplyToTheChosenProjectAndHarness) {
  auto projects = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    njson out = njson::array();
    for (auto& [path, last] : list)
      out.push_back({{"path", path}, {"name", fs::path(path).filename()}, {"lastSelected", last}});
    return answer_ok(out);
  };
  // One starting choice, the two answers applied to it, and the project and harness expected
  // afterwards.
  struct Case {
    const char* what;
    std::optional<std::string> chosen;
    std::string harness;
    AppAnswer projects;
    AppAnswer agents;
    std::optional<std::string> expect_project;
    std::string expect_harness;
  };
  const AppAnswer no = AppAnswer::failure("boom");
  // The project falls to the entry with the greatest lastSelected when nothing valid is chosen,
  // and "/gone" is not valid because the list lacks it. A failed or misshapen project answer
  // leaves no project, even if one was chosen. The harness moves only when a readable list offers
  // another that is available; "yes" in place of true makes the agent list unreadable, so grok
  // stays.
  const Case cases[] = {
      {"latest chosen",
       {},
       "claude_code",
       projects({{"/a", "2026-01-01"}, {"/b", "2026-02-01"}}),
       answer_ok(agents({{"claude_code", true}})),
       "/b",
       "claude_code"},
      {"choice kept", "/a", "claude_code", projects({{"/a", "2026-01-01"}, {"/b", "2026-02-01"}}),
       answer_ok(agents({})), "/a", "claude_code"},
      {"tie: the later",
       {},
       "claude_code",
       projects({{"/a", "x"}, {"/b", "x"}}),
       answer_ok(agents({})),
       "/b",
       "claude_code"},
      {"one project", "/gone", "claude_code", projects({{"/only", ""}}), answer_ok(agents({})),
       "/only", "claude_code"},
      {"failed projects, agents still applied", "/a", "claude_code", no,
       answer_ok(agents({{"claude_code", false}, {"codex", true}})), std::nullopt, "codex"},
      {"none available: kept",
       {},
       "grok",
       projects({}),
       answer_ok(agents({{"grok", false}, {"codex", false}})),
       std::nullopt,
       "grok"},
      {"unreadable agents: kept",
       {},
       "grok",
       projects({{"/a", ""}}),
       answer_ok(njson::array({{{"harness", "codex"}, {"available", "yes"}}})),
       "/a",
       "grok"},
      {"not a list",
       {},
       "grok",
       answer_ok(njson::object()),
       answer_ok(njson(3)),
       std::nullopt,
       "grok"},
  };
  for (const auto& c : cases) {
    // Fresh choices for every row, since applying the lists changes them in place.
    ComposerChoices composer;
    composer.project = c.chosen;
    composer.harness = c.harness;
    apply_project_list(composer, c.projects);
    apply_agent_list(composer, c.agents);
    EXPECT_EQ(composer.project, c.expect_project) << c.what;
    EXPECT_EQ(composer.harness, c.expect_harness) << c.what;
  }
  // The settled harness is not remembered: the user's own choice comes back.
  EXPECT_FALSE(fs::exists(prefs_file()));
}

TEST_F(DevazeComposer, MenusSwitchesAndChoicesAreRemembered) {
  Devaze& m = make();
  m.toggle_menu(kModelMenu);
  EXPECT_EQ(m.composer.open_menu, kModelMenu);
  EXPECT_EQ(m.composer.focus_request, 0);
  // Only one menu is open at a time: opening another replaces it, and toggling the open one closes
  // it.
  m.toggle_menu(kProjectMenu);
  EXPECT_EQ(m.composer.open_menu, kProjectMenu);
  m.toggle_menu(kProjectMenu);
  EXPECT_EQ(m.composer.open_menu, kNoMenu);

  // No project: the switch stores nothing.
  m.toggle_worktree();
  EXPECT_FALSE(fs::exists(prefs_file()));
  m.choose_project("/p");
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(set_last_selected_project {"path":"/p"})"}));
  m.toggle_worktree();
  // The worktree is on for a project without an entry, so the first toggle stores false. The
  // second stores true explicitly instead of removing the entry.
  EXPECT_EQ(prefs()["worktreeByProject"], (njson{{"/p", false}}));
  m.toggle_worktree();
  EXPECT_EQ(prefs()["worktreeByProject"], (njson{{"/p", true}}));

  // Filling the list by hand stands for a loaded answer. It gives choose_model something to pick
  // from and is also why choosing claude_code further down sends no list_models.
  m.composer.model_lists["claude_code"] = {model_entry("opus", {"high"}),
                                           model_entry("sonnet", {"low"})};
  m.toggle_menu(kModelMenu);
  m.choose_model("sonnet", "low");
  EXPECT_EQ(m.composer.open_menu, kNoMenu);
  m.choose_stance("plan");
  EXPECT_EQ(prefs()["models"], (njson{{"claude_code", "sonnet"}}));
  // Efforts are keyed by model id, whereas models are keyed by harness. Two harnesses offering the
  // same id would therefore share its effort.
  EXPECT_EQ(prefs()["efforts"], (njson{{"sonnet", "low"}}));
  EXPECT_EQ(prefs()["stance"], "plan");
  // The chosen project is not kept in the preferences file; it went out as the
  // set_last_selected_project command above.
  EXPECT_FALSE(prefs().contains("project"));
  // A restart reads them back.
  ComposerChoices again = load_composer_choices();
  EXPECT_EQ(again.models, m.composer.models);
  EXPECT_EQ(again.efforts, m.composer.efforts);
  EXPECT_EQ(again.stance, "plan");
  EXPECT_EQ(again.worktreeByProject, m.composer.worktreeByProject);

  // An agent chip keeps the menu open and closes the effort list.
  m.toggle_menu(kModelMenu);
  m.open_effort_submenu("opus");
  m.choose_harness("claude_code");
  EXPECT_EQ(m.composer.open_menu, kModelMenu);
  EXPECT_FALSE(m.composer.effort_menu_model);
  EXPECT_EQ(prefs()["harness"], "claude_code");
  EXPECT_TRUE(commands().empty());  // its models are held already
}

// Follows the chain of requests: a new task asks for projects and agents together, the agents'
// answer settles the harness, and only then is that harness's model list requested.
TEST_F(DevazeComposer, ListsLoadForANewTaskAndWaitForTheirAnswers) {
  Devaze& m = make();
  m.select_session(std::nullopt);
  EXPECT_EQ(commands(), (std::vector<std::string>{"list_projects {}", "agent_availability {}"}));
  // The projects come while the agents are still probed: a send needs the
  // project, not the agents, so it is chosen at once.
  answer("list_projects", answer_ok(njson::array({{{"path", "/p"}, {"name", "p"}}})));
  EXPECT_EQ(m.composer.project, "/p");
  EXPECT_TRUE(m.composer.agents.empty());
  EXPECT_TRUE(commands().empty());
  answer("agent_availability", answer_ok(agents({{"claude_code", false}, {"grok", true}})));
  EXPECT_EQ(m.composer.agents.size(), 2u);
  // claude_code is reported unavailable, so the choice moves to grok, the available one. Both
  // agents stay in the list all the same.
  EXPECT_EQ(m.composer.harness, "grok");
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(list_models {"harness":"grok"})"}));
  // The answer for grok arrives after the user moved to pi: stored for grok.
  m.choose_harness("pi");
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(list_models {"harness":"pi"})"}));
  // Two list_models requests are open here, grok's and then pi's. The first answer goes to the
  // older one, so it is grok's, and the failure further down reaches pi's.
  answer("list_models", answer_ok(njson::array({{{"id", "grok-4.7"}, {"label", "Grok"}}})));
  ASSERT_EQ(m.composer.model_lists.count("grok"), 1u);
  EXPECT_EQ(m.composer.model_lists["grok"].front().id, "grok-4.7");
  EXPECT_EQ(m.composer.model_lists.count("pi"), 0u);
  // A failed list leaves no entry, so the next choice asks again; a held
  // one is never asked for twice.
  answer("list_models", AppAnswer::failure("pi is not installed"));
  EXPECT_EQ(m.composer.model_lists.count("pi"), 0u);
  m.choose_harness("grok");
  EXPECT_TRUE(commands().empty());
  m.choose_harness("pi");
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(list_models {"harness":"pi"})"}));
  // A model answer that does not read changes nothing.
  answer("list_models", answer_ok(njson::array({{{"id", "x"}, {"secondary", "no"}}})));
  EXPECT_EQ(m.composer.model_lists.count("pi"), 0u);

  // No limit: a probe of every agent slower than any limit still lands;
  // a request the link dropped counts as a failed list.
  m.composer.project = "/p";
  // Cleared so that the check below sees just the timers this select_session starts, and it must
  // start none.
  ui_.timers.clear();
  m.select_session(std::nullopt);
  // Moves the new requests into sent_, where the loop below can drop a reply. While they sat in
  // the queue there would be nothing to drop.
  commands();
  EXPECT_TRUE(ui_.timers.empty());
  // The earlier list_projects was answered and has no reply left, so this lets go of the new
  // request alone. The model learns of the loss when the posted work runs.
  for (auto& c : sent_)
    if (c.name == "list_projects") c.reply.reset();
  ui_.run_posted();
  EXPECT_TRUE(m.composer.projects.empty());
  // A failed project list also clears the project set by hand above, because a task must not be
  // sent to a project no list confirms.
  EXPECT_FALSE(m.composer.project);
  answer("agent_availability", answer_ok(agents({{"pi", false}, {"codex", true}})));
  EXPECT_EQ(m.composer.harness, "codex");
}

TEST_F(DevazeComposer, WithoutALinkNothingIsAskedAndTheListsStay) {
  // Has to come before make(), which hands link_ to the model. commands() and answer() would
  // dereference null here, so the test looks at the state alone.
  link_ = nullptr;
  Devaze& m = make();
  // Set by hand to tell the two cases apart: a failed request empties this list, while a missing
  // link leaves it as it was.
  m.composer.projects = {Project{"/p", "p", ""}};
  m.select_session(std::nullopt);
  m.open_panel();
  m.choose_harness("codex");
  EXPECT_EQ(m.composer.projects.size(), 1u);
  EXPECT_TRUE(m.composer.model_lists.empty());
}

// A drop attaches its files in the order dropped and redraws, also when it
// held nothing to attach (each new piece's input may redraw as well).
TEST_F(DevazeComposer, ADropRedrawsWhateverItAttaches) {
  const fs::path dir = scratch_ / "dropped";
  fs::create_directories(dir / "folder");
  // b.txt is dropped before a.txt below, so a result sorted by name would not match the expected
  // order.
  testing::write_file(dir / "b.txt", "b");
  testing::write_file(dir / "a.txt", "a");
  Devaze& m = make();
  struct Case {
    const char* what;
    std::vector<std::string> dropped;
    std::vector<std::string> attached;
  };
  const Case cases[] = {
      {"only a folder", {(dir / "folder").string()}, {}},
      {"a folder and two files",
       {(dir / "folder").string(), (dir / "b.txt").string(), (dir / "a.txt").string()},
       {(dir / "b.txt").string(), (dir / "a.txt").string()}},
  };
  for (const auto& c : cases) {
    // Attachments add up in the draft, so each row starts from an empty one. The redraw count is
    // taken after this for the same reason.
    m.draft.pieces.clear();
    const int before = ui_.redraws;
    m.attach_dropped_files(c.dropped);
    std::vector<std::string> attached;
    for (const auto& piece : m.draft.pieces) attached.push_back(piece.path.value_or("?"));
    EXPECT_EQ(attached, c.attached) << c.what;
    EXPECT_GE(ui_.redraws - before, 1) << c.what;
  }
}

TEST_F(DevazeComposer, AttachmentsOnlyFilesAndImagesByTheirRule) {
  const fs::path dir = scratch_ / "drop";
  fs::create_directories(dir / "folder");
  // The content is a run of x and no real picture, so a file that counts as an image does so by
  // its name and size, not by what it holds.
  auto file = [&](const char* name, size_t size) {
    testing::write_file(dir / name, std::string(size, 'x'));
    return (dir / name).string();
  };
  struct Case {
    std::string path;
    bool image;
  };
  // The extension is compared without regard to case, and the limit of 5 × 1024 × 1024 = 5242880
  // bytes is inclusive: one byte more and the file is a plain attachment. ".png" alone is a file
  // name without an extension.
  const Case cases[] = {
      {file("at-limit.PNG", 5242880), true},
      {file("over.png", 5242881), false},
      {file("small.jpeg", 10), true},
      {file("photo.WebP", 10), true},
      {file("picture.bmp", 10), false},
      {file("no-extension", 10), false},
      {file(".png", 10), false},
      {(dir / "missing.png").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_shown_image(c.path), c.image) << c.path;

  // The size comes from the reader only for a shown image.
  std::vector<std::string> read;
  // Records each call and answers a fixed 4 × 3, since the test files can't be decoded. The single
  // recorded read below shows that picture.bmp and the missing file never reached it.
  auto reader = [&](const std::string& p) -> std::optional<ImageSize> {
    read.push_back(p);
    return ImageSize{4, 3};
  };
  EXPECT_EQ(image_size(dir / "small.jpeg", reader), (ImageSize{4, 3}));
  EXPECT_FALSE(image_size(dir / "picture.bmp", reader));
  EXPECT_FALSE(image_size(dir / "missing.png", reader));
  EXPECT_EQ(read.size(), 1u);

  Devaze& m = make();
  // Must be set before the drop, because the pieces take their image size from it while they are
  // being attached.
  m.draft.read_image_size = reader;
  m.attach_dropped_files({(dir / "folder").string(), (dir / "small.jpeg").string(),
                          (dir / "nothing-here").string(), (dir / "picture.bmp").string()});
  // Of the four dropped paths the folder and the missing one are skipped, which leaves small.jpeg
  // and picture.bmp in the order dropped.
  ASSERT_EQ(m.draft.pieces.size(), 2u);
  EXPECT_TRUE(m.draft.pieces[0].is_image);
  EXPECT_EQ(m.draft.pieces[0].image_size, (ImageSize{4, 3}));
  EXPECT_FALSE(m.draft.pieces[1].image_size);
  // Images are labelled by number and other files by their name.
  EXPECT_EQ(attachment_label(m.draft.pieces, m.draft.pieces[0].id), "Image 1");
  EXPECT_EQ(attachment_label(m.draft.pieces, m.draft.pieces[1].id), "picture.bmp");

  // A placeholder the user removed is not brought back by its file.
  const uint64_t placeholder = add_placeholder_piece(m.draft);
  m.remove_draft_piece(placeholder);
  settle_piece(m.draft, placeholder, (dir / "small.jpeg").string());
  EXPECT_EQ(m.draft.pieces.size(), 2u);
  const uint64_t other = add_placeholder_piece(m.draft);
  // Settling without a path takes the placeholder away again, so the count goes from three back to
  // two.
  settle_piece(m.draft, other, std::nullopt);
  EXPECT_EQ(m.draft.pieces.size(), 2u);
  m.remove_draft_piece(m.draft.pieces[0].id);
  // An id that no piece has is ignored; the draft still holds the one piece left by the removal
  // before.
  m.remove_draft_piece(12345);
  ASSERT_EQ(m.draft.pieces.size(), 1u);
  EXPECT_EQ(*m.draft.pieces[0].path, (dir / "picture.bmp").string());
}

TEST(DevazeComposerBar, ChipLabelsAndMenusFollowTheChoices) {
  struct Case {
    const char* what;
    ComposerChoices composer;
    BarLabels expected;
  };
  // Models are entered only when given, which keeps "not loaded" distinct from a loaded list and
  // lets a row test the chips before any answer.
  auto composer = [](std::string harness, std::vector<Agent> agents,
                     std::optional<std::vector<Model>> models = {}) {
    ComposerChoices c;
    c.harness = harness;
    c.agents = std::move(agents);
    if (models) c.model_lists[harness] = std::move(*models);
    return c;
  };
  const Agent claude{"claude_code", true, "Claude Code", ""};
  ComposerChoices with_project =
      composer("claude_code", {claude}, {{model_entry("opus", {"low", "high"})}});
  // The first project has an empty name, and the chip shows it as empty instead of the "Project"
  // used when none is chosen.
  with_project.projects = {Project{"/p", "", ""}, Project{"/q", "q", ""}};
  with_project.project = "/p";
  with_project.worktreeByProject["/p"] = false;
  // An empty effort is not among low and high, so it counts as no valid choice and the chip reads
  // "High".
  with_project.efforts["opus"] = "";
  ComposerChoices unknown_effort =
      composer("claude_code", {claude}, {{model_entry("opus", {"turbo"})}});
  // The expected values are, in order, agent, model, effort, stance, project, worktree switch and
  // whether the stance chip shows. Without an agent list the harness itself is the label, and
  // without a model list the model reads "Default", even where a model id is already settled.
  const Case cases[] = {
      {"nothing listed",
       composer("claude_code", {}),
       {"claude_code", "Default", std::nullopt, "Auto", "Project", true, true}},
      {"no default, no list",
       composer("opencode", {}),
       {"opencode", "Default", std::nullopt, "Auto", "Project", true, true}},
      {"no efforts",
       composer("claude_code", {claude}, {{model_entry("opus")}}),
       {"Claude Code", "Label opus", std::nullopt, "Auto", "Project", true, true}},
      {"pi: no stance chip",
       composer("pi", {{"pi", true, "Pi", ""}}),
       {"Pi", "Default", std::nullopt, "Bypass permissions", "Project", true, false}},
      {"project named empty, worktree off",
       with_project,
       {"Claude Code", "Label opus", "High", "Auto", "", false, true}},
      {"unknown effort shown as it is",
       unknown_effort,
       {"Claude Code", "Label opus", "turbo", "Auto", "Project", true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(bar_labels(c.composer), c.expected) << c.what;

  // Joins the offered labels with semicolons, so one string checks both which stances are offered
  // and their order. An empty string means none, as for pi.
  auto values = [](const ComposerChoices& c) {
    std::string out;
    for (const auto& s : allowed_stances(c)) out += std::string(s.label) + ";";
    return out;
  };
  EXPECT_EQ(values(composer("codex", {})), "Bypass permissions;Ask every time;Auto;");
  EXPECT_EQ(values(composer("grok", {})), "Bypass permissions;Ask every time;Auto;");
  EXPECT_EQ(values(composer("opencode", {})), "Bypass permissions;Ask every time;Plan;Auto;");
  EXPECT_EQ(values(composer("pi", {})), "");
  EXPECT_EQ(stance_label("odd"), "Auto");
  EXPECT_EQ(effort_label("xhigh"), "Extra High");
  EXPECT_EQ(effort_list_top(2), 86);

  // Chips only for available agents, in list order.
  ComposerChoices agents = composer(
      "codex",
      {{"claude_code", true, "A", ""}, {"codex", false, "B", ""}, {"grok", true, "C", ""}});
  std::string shown;
  for (const Agent* a : shown_agents(agents)) shown += a->label;
  EXPECT_EQ(shown, "AC");
  EXPECT_EQ(bar_labels(agents).agent, "B");  // listed: its label, available or not
}

TEST(DevazePreview, ImagesFitTheirBoxWithTheirAspectKept) {
  struct Case {
    ImageSize size;
    float box_w, box_h;
    PreviewSize shown;
  };
  // The smaller of the two ratios scales both sides. In the 144 × 72 card, 2000 × 500 is bound by
  // its width: 144 / 2000 = 0.072 gives 144 × 36. 100 × 1000 is bound by its height: 72 / 1000
  // gives 7.2 × 72. Small images grow, as 10 × 10 becomes 56 × 56 in a chip, and a size of zero
  // gives zero instead of a division by it.
  const Case cases[] = {
      {{1000, 1000}, kCardPreviewW, kCardPreviewH, {72, 72}},
      {{2000, 500}, kCardPreviewW, kCardPreviewH, {144, 36}},
      {{100, 1000}, kCardPreviewW, kCardPreviewH, {7.2f, 72}},
      {{0, 0}, kCardPreviewW, kCardPreviewH, {0, 0}},
      {{1600, 400}, kChipPreviewW, kChipPreviewH, {112, 28}},
      {{100, 100}, kChipPreviewW, kChipPreviewH, {56, 56}},
      {{10, 10}, kChipPreviewW, kChipPreviewH, {56, 56}},
  };
  for (const auto& c : cases) {
    const PreviewSize got = fit_preview(c.size, c.box_w, c.box_h);
    EXPECT_NEAR(got.w, c.shown.w, 1e-3) << c.size.first << "x" << c.size.second;
    EXPECT_NEAR(got.h, c.shown.h, 1e-3) << c.size.first << "x" << c.size.second;
  }
}

}  // namespace
}  // namespace nolm::devaze

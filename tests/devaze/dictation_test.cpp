// Dictation through the desktop app's commands, with a fake link and a
// fake UI thread: the phases and what moves them, the level poll, the
// outcomes placed into the draft, the cuts, the retry, the cancel and the
// answers that come too late to count.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devaze/fake_ui.h"
#include "main/model.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;

// Turns command arguments into JSON text so that a test can compare a whole command as one string,
// such as "start_transcription {}".
std::string text_of(const json::Value& v) {
  json::TextWriter w;
  w.value(v);
  return w.take();
}

// Lets a test write an answer in nlohmann's brace syntax. A list whose items are all pairs
// starting with a string becomes an object, so {{"kind", "empty"}} is {"kind":"empty"}, while a
// bare 0.25 or "loud" stays a plain number or string.
AppAnswer value(const njson& j) { return AppAnswer::success(json::Value::from_json(j)); }
// For start_transcription, null is the answer that means recording has begun; an object or an
// error means it has not.
AppAnswer null_answer() { return AppAnswer::success(json::Value::null()); }

// Plays both the app and the UI thread for one model. A test calls the model, reads what it queued
// with commands(), replies with answer() and fires delays with run_timers_of, so nothing depends
// on real time.
class Dictating : public ::testing::Test {
 protected:
  // The environment variable is replaced in the initializer list, before model_ is constructed
  // further down the member order, so the model already sees the scratch directory as its
  // configuration home.
  Dictating() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    model_.shell.play = [this](Sound s) { played_.push_back(s); };
  }
  // The commands queued since the last call, as "name args".
  std::vector<std::string> commands() {
    // Draining has two effects: the returned text covers just the new commands, and a copy of each
    // goes to sent_ so that it can still be answered later. Requests of other kinds are taken off
    // the queue and dropped.
    std::vector<std::string> out;
    for (auto& r : link_->take_all()) {
      if (auto* c = std::get_if<Command>(&r)) {
        out.push_back(c->name + " " + text_of(c->args));
        sent_.push_back(*c);
      }
    }
    return out;
  }
  // Answers the oldest unanswered command of that name.
  void answer(const std::string& name, AppAnswer a) {
    // Moves anything still queued into sent_ first, so a command can be answered without having
    // been read. What was drained here will not show up in a later commands(), so check the queue
    // before answering if it matters.
    commands();
    for (auto& c : sent_) {
      // An answered entry stays in sent_ with its reply reset, which is how a second answer of the
      // same name reaches the next command instead. If no entry matches, nothing is sent.
      if (c.name != name || !c.reply) continue;
      c.reply->send(std::move(a));
      c.reply.reset();
      break;
    }
    // The model's reaction to the reply is posted to the UI thread. Running it here means that
    // state and follow-up commands can be checked as soon as answer() returns.
    ui_.run_posted();
  }
  // Leaves the model recording with an empty queue and no sounds noted. The first level request is
  // drained but stays unanswered, so no poll timer is set and later command checks see no
  // transcription_level among their results.
  void start_recording() {
    model_.toggle_dictation();
    answer("start_transcription", null_answer());
    ASSERT_EQ(model_.dictation.phase, Dictation::Recording);
    commands();
    played_.clear();
  }
  // A placeholder piece has no text and shows up as "", so its position in the list can be checked
  // too.
  std::vector<std::string> piece_texts() const {
    std::vector<std::string> out;
    for (const auto& p : model_.draft.pieces) out.push_back(p.input->text());
    return out;
  }

  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // environment points to it, and the model needs the link, events, UI and timings that it is
  // constructed from. Keep model_ below them.
  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  FakeUi ui_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  EventSender events_ = std::make_shared<EventChannel>();
  Timings timings_;
  Devaze model_{link_, events_, ui_.host(), timings_};
  // Holds the drained commands of the whole test, oldest first, including those already answered.
  std::vector<Command> sent_;
  std::vector<Sound> played_;
};

TEST_F(Dictating, ATapStartsRecordsPollsAndASecondTapTranscribes) {
  // Gives the start something to clear: an old message, an open peek and an open menu. Without
  // these the checks after the toggle would prove nothing.
  model_.status_message = "old news";
  model_.hover.peek_open = true;
  model_.composer.open_menu = 1;
  model_.toggle_dictation();
  EXPECT_EQ(commands(), (std::vector<std::string>{"start_transcription {}"}));
  EXPECT_EQ(model_.dictation.phase, Dictation::Starting);
  EXPECT_TRUE(model_.dictation.start_pending);
  EXPECT_FALSE(model_.status_message);
  EXPECT_FALSE(model_.hover.peek_open);
  EXPECT_EQ(model_.composer.open_menu, 255);
  EXPECT_EQ(model_.composer.focus_request, 2);
  // Toggling while starting does nothing.
  model_.toggle_dictation();
  EXPECT_TRUE(commands().empty());

  answer("start_transcription", null_answer());
  EXPECT_EQ(model_.dictation.phase, Dictation::Recording);
  EXPECT_FALSE(model_.dictation.start_pending);
  EXPECT_TRUE(model_.dictation.recording_started_at);
  EXPECT_EQ(played_, (std::vector<Sound>{Sound::Start}));
  // One level request in flight; the next 50 ms after its answer.
  EXPECT_EQ(commands(), (std::vector<std::string>{"transcription_level {}"}));
  // No timer exists yet, because the next ask is scheduled by the answer and not by the request. A
  // slow app therefore never has level requests piling up.
  EXPECT_EQ(run_timers_of(ui_, timings_.level_poll), 0u);
  answer("transcription_level", value(0.25));
  EXPECT_FLOAT_EQ(model_.dictation.level, 0.25f);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(run_timers_of(ui_, timings_.level_poll), 1u);
  EXPECT_EQ(commands(), (std::vector<std::string>{"transcription_level {}"}));
  // Integers count by their value; errors and other values as 0.
  answer("transcription_level", value(1));
  EXPECT_FLOAT_EQ(model_.dictation.level, 1.0f);
  run_timers_of(ui_, timings_.level_poll);
  answer("transcription_level", AppAnswer::failure("busy"));
  EXPECT_FLOAT_EQ(model_.dictation.level, 0.0f);
  run_timers_of(ui_, timings_.level_poll);
  answer("transcription_level", value("loud"));
  EXPECT_FLOAT_EQ(model_.dictation.level, 0.0f);
  commands();

  played_.clear();
  model_.toggle_dictation();
  EXPECT_EQ(commands(), (std::vector<std::string>{"stop_transcription {}"}));
  EXPECT_EQ(model_.dictation.phase, Dictation::Transcribing);
  EXPECT_FALSE(model_.dictation.recording_started_at);
  // The poll ends once the phase left recording.
  run_timers_of(ui_, timings_.level_poll);
  // The "loud" answer had left a poll timer waiting when the second tap came. Its delay has now
  // passed without another request, since the phase is Transcribing.
  EXPECT_TRUE(commands().empty());
  // Toggling while transcribing does nothing.
  model_.toggle_dictation();
  EXPECT_TRUE(commands().empty());
  answer("stop_transcription", value({{"kind", "text"}, {"value", "  hello  "}}));
  EXPECT_EQ(piece_texts(), (std::vector<std::string>{"hello"}));
  EXPECT_TRUE(model_.draft.pieces[0].creator_flag);
  EXPECT_EQ(played_, (std::vector<Sound>{Sound::InsertedText}));
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
  EXPECT_EQ(model_.composer.focus_request, 0);
}

// The phase alone can't tell the two loops apart, since it is Recording again when the old timer
// fires. If the old loop went on, two loops would poll side by side for the rest of the new
// recording.
TEST_F(Dictating, ALevelLoopOfAnEndedDictationStopsWhenANewOneRecords) {
  model_.toggle_dictation();
  answer("start_transcription", null_answer());
  answer("transcription_level", value(0.5));  // its next ask 50 ms on
  model_.toggle_dictation();
  answer("stop_transcription", value({{"kind", "empty"}}));
  model_.toggle_dictation();
  answer("start_transcription", null_answer());
  EXPECT_EQ(commands(), (std::vector<std::string>{"transcription_level {}"}));
  // The first loop wakes to a new recording: it asks nothing.
  EXPECT_EQ(run_timers_of(ui_, timings_.level_poll), 1u);
  EXPECT_TRUE(commands().empty());
}

// Hands answers straight to apply_dictation_outcome, without a start or a stop, so the state each
// case depends on is set by hand in the loop.
TEST_F(Dictating, OutcomesFillTheDraftTheNoticeAndTheRetry) {
  struct Case {
    const char* name;
    AppAnswer answer;
    std::vector<std::string> pieces;
    // Unset and "" differ: unset means the earlier "before" was cleared, while an empty message
    // from the app is kept as it came and not replaced by the default text.
    std::optional<std::string> status_message;
    std::optional<std::string> retry;  // from "/r/old.wav"
    bool sound;
    bool transcribed;
  };
  const std::optional<std::string> old = "/r/old.wav";
  // The retry path follows one pattern. A transcribed outcome clears it, even one without words;
  // any other outcome takes the audioPath inside "value" if there is one, and otherwise keeps the
  // old path. Trimming covers the wide space U+3000 as well as ASCII blanks.
  const Case cases[] = {
      {"words",
       value({{"kind", "text"}, {"value", "\u3000 hello \n"}}),
       {"hello"},
       {},
       {},
       true,
       true},
      {"blanks only", value({{"kind", "text"}, {"value", "  \t "}}), {}, {}, {}, false, true},
      {"no value", value({{"kind", "text"}}), {}, {}, {}, false, true},
      {"empty", value({{"kind", "empty"}}), {}, "No words heard.", {}, false, true},
      {"no audio",
       value({{"kind", "noAudio"}}),
       {},
       "Nolm heard nothing. Check the microphone.",
       old,
       false,
       false},
      {"no model",
       value({{"kind", "needsModel"}, {"value", {{"audioPath", "/r/new.wav"}}}}),
       {},
       "Dictation isn't in Nolm on Linux yet.",
       "/r/new.wav",
       false,
       false},
      {"failed",
       value({{"kind", "failed"}, {"value", {{"message", "bad"}, {"audioPath", "/r/f.wav"}}}}),
       {},
       "bad",
       "/r/f.wav",
       false,
       false},
      {"failed, empty message",
       value({{"kind", "failed"}, {"value", {{"message", ""}}}}),
       {},
       "",
       old,
       false,
       false},
      {"failed, no message",
       value({{"kind", "failed"}, {"value", njson::object()}}),
       {},
       "Dictation failed.",
       old,
       false,
       false},
      {"message at the top is not read",
       value({{"kind", "odd"}, {"message", "top"}, {"audioPath", "/r/top.wav"}}),
       {},
       "Dictation failed.",
       old,
       false,
       false},
      {"error text",
       AppAnswer::failure("The Nolm app closed before it answered."),
       {},
       "The Nolm app closed before it answered.",
       old,
       false,
       false},
  };
  for (const auto& c : cases) {
    model_.draft.pieces.clear();
    model_.status_message = "before";
    model_.dictation.retry_recording = old;
    model_.dictation.phase = Dictation::Transcribing;
    played_.clear();
    const DictationResult r = model_.apply_dictation_outcome(c.answer);
    EXPECT_EQ(piece_texts(), c.pieces) << c.name;
    EXPECT_EQ(model_.status_message, c.status_message) << c.name;
    EXPECT_EQ(model_.dictation.retry_recording, c.retry) << c.name;
    EXPECT_EQ(played_.size(), c.sound ? 1u : 0u) << c.name;
    // Blank text and "empty" count as transcribed although they place no piece. The flag therefore
    // says whether the speech was handled, not whether there were words, and the piece is checked
    // separately.
    EXPECT_EQ(r.transcribed, c.transcribed) << c.name;
    EXPECT_EQ(r.piece.has_value(), !c.pieces.empty()) << c.name;
    EXPECT_EQ(model_.dictation.phase, Dictation::Idle) << c.name;
  }
}

TEST_F(Dictating, AStartThatDoesNotRecordSaysWhyAndGoesBackToIdle) {
  struct Case {
    AppAnswer answer;
    std::string status_message;
  };
  // An object without a kind gets the same microphone message as needsPermission, so an unfamiliar
  // refusal still ends with a notice and not with a silent return to idle.
  const Case cases[] = {
      {value({{"kind", "needsModel"}}), "Dictation isn't in Nolm on Linux yet."},
      {value({{"kind", "needsPermission"}}), "Nolm needs the microphone."},
      {value(njson::object()), "Nolm needs the microphone."},
      {AppAnswer::failure("Open Nolm to dictate."), "Open Nolm to dictate."},
  };
  for (const auto& c : cases) {
    model_.toggle_dictation();
    answer("start_transcription", c.answer);
    EXPECT_EQ(model_.status_message, c.status_message);
    EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
    EXPECT_FALSE(model_.dictation.start_pending);
    EXPECT_TRUE(played_.empty());
    EXPECT_TRUE(commands().empty());  // no level poll
  }
  // No answer in 30 s (the answered waits' limits find them done).
  model_.toggle_dictation();
  EXPECT_GE(run_timers_of(ui_, timings_.answer_limit), 1u);
  EXPECT_EQ(model_.status_message, "Nolm didn't answer in time.");
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
  // Without a link nothing is sent and nothing shown.
  Devaze unlinked(nullptr, events_, ui_.host(), timings_);
  unlinked.toggle_dictation();
  EXPECT_EQ(unlinked.dictation.phase, Dictation::Idle);
  EXPECT_FALSE(unlinked.status_message);
}

// Cancelling can't take back a start that the app has yet to answer. start_pending outlives the
// cancel for that reason, and holds back new starts until the old answer is in.
TEST_F(Dictating, ACancelledStartIsCancelledAgainWhenItRecordsAndBlocksANewStart) {
  model_.toggle_dictation();
  commands();
  model_.cancel_dictation();
  EXPECT_EQ(commands(), (std::vector<std::string>{"cancel_transcription {}"}));
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
  // The first start is still unanswered: a new one waits for it.
  model_.toggle_dictation();
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
  // Null says the app did begin recording after the cancel. The second cancel ends that recording,
  // which would otherwise run on while the model shows Idle.
  answer("start_transcription", null_answer());
  EXPECT_EQ(commands(), (std::vector<std::string>{"cancel_transcription {}"}));
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
  EXPECT_TRUE(played_.empty());
  // A stale refusal is only dropped; then a start goes out again.
  model_.toggle_dictation();
  model_.cancel_dictation();
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"start_transcription {}", "cancel_transcription {}"}));
  // Nothing was recorded, so there is nothing to cancel, and the notice is left out because the
  // user has already given up this start. The answer still frees the way for the next one.
  answer("start_transcription", value({{"kind", "needsModel"}}));
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(model_.status_message);
  model_.toggle_dictation();
  EXPECT_EQ(commands(), (std::vector<std::string>{"start_transcription {}"}));
}

TEST_F(Dictating, LateTranscriptsAndCutsAfterACancelChangeNothing) {
  start_recording();
  const uint64_t placeholder = add_placeholder_piece(model_.draft);
  // Returns an optional holding a signal for the end of this cut. Recording goes on meanwhile, so
  // a stop and a cut can both be waiting for answers, as they are here.
  auto cut = model_.cut_dictation(placeholder);
  ASSERT_TRUE(cut);
  EXPECT_EQ(model_.dictation.phase, Dictation::Recording);
  model_.toggle_dictation();
  model_.cancel_dictation();
  EXPECT_FALSE(model_.dictation.recording_started_at);
  EXPECT_FLOAT_EQ(model_.dictation.level, 0.0f);
  answer("stop_transcription", value({{"kind", "text"}, {"value", "late"}}));
  answer("cut_transcription", value({{"kind", "text"}, {"value", "cut"}}));
  // The one piece is the placeholder; neither "late" nor "cut" was added.
  EXPECT_EQ(model_.draft.pieces.size(), 1u);
  EXPECT_FALSE(model_.status_message);
  EXPECT_TRUE(played_.empty());
  // The signal fires even though the words were dropped, so code waiting for the cut isn't held up
  // by a cancel.
  EXPECT_TRUE((*cut)->fired());
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
  // Cancelling while idle sends nothing.
  commands();
  model_.cancel_dictation();
  EXPECT_TRUE(commands().empty());
}

TEST_F(Dictating, ACutPutsItsWordsBeforeThePlaceholder) {
  start_recording();
  push_text_piece(model_.draft, "first", false);
  const uint64_t placeholder = add_placeholder_piece(model_.draft);
  // A cut is quieter than a stop: noAudio and empty give no notice here, though both do when a
  // dictation ends. Failures are still shown, with a default text of their own.
  struct Case {
    AppAnswer answer;
    std::vector<std::string> pieces;
    std::optional<std::string> status_message;
  };
  const Case cases[] = {
      {value({{"kind", "text"}, {"value", " said "}}), {"first", "said", ""}, {}},
      {value({{"kind", "text"}, {"value", "  "}}), {"first", ""}, {}},
      {value({{"kind", "noAudio"}}), {"first", ""}, {}},
      {value({{"kind", "empty"}}), {"first", ""}, {}},
      {value({{"kind", "failed"}, {"value", {{"message", "nope"}}}}), {"first", ""}, "nope"},
      {value({{"kind", "failed"}}), {"first", ""}, "Speech before a screenshot didn't transcribe."},
      {AppAnswer::failure("Dictation moved to Nolm's window."),
       {"first", ""},
       "Dictation moved to Nolm's window."},
  };
  for (const auto& c : cases) {
    model_.status_message.reset();
    model_.dictation.retry_recording = "/r/keep.wav";
    auto cut = model_.cut_dictation(placeholder);
    EXPECT_EQ(commands(), (std::vector<std::string>{"cut_transcription {}"}));
    answer("cut_transcription", c.answer);
    EXPECT_EQ(piece_texts(), c.pieces);
    EXPECT_EQ(model_.status_message, c.status_message);
    EXPECT_TRUE((*cut)->fired());
    // A cut never plays, never touches the retry and never changes the phase.
    EXPECT_TRUE(played_.empty());
    EXPECT_EQ(model_.dictation.retry_recording, "/r/keep.wav");
    EXPECT_EQ(model_.dictation.phase, Dictation::Recording);
    // Removes a placed "said" from between "first" and the placeholder, turning {"first", "said",
    // ""} back into {"first", ""}. The placeholder itself must survive, since the next case cuts
    // before the same id.
    while (model_.draft.pieces.size() > 2)
      model_.draft.pieces.erase(model_.draft.pieces.begin() + 1);
  }
  Devaze unlinked(nullptr, events_, ui_.host(), timings_);
  EXPECT_FALSE(unlinked.cut_dictation(placeholder));
}

TEST_F(Dictating, RetrySendsTheKeptRecordingOnlyWhenIdle) {
  model_.retry_dictation();
  EXPECT_TRUE(commands().empty());
  model_.dictation.retry_recording = "/r/a b.wav";
  // Sets the phase directly, so no start command, level poll or answer limit is left around to
  // disturb the counts below.
  model_.dictation.phase = Dictation::Recording;
  model_.retry_dictation();
  EXPECT_TRUE(commands().empty());
  model_.dictation.phase = Dictation::Idle;
  const uint64_t before = model_.dictation.generation;
  model_.retry_dictation();
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(retry_transcription {"path":"/r/a b.wav"})"}));
  // A retry counts as a new dictation, so it takes a new generation just as it moves the phase to
  // Transcribing.
  EXPECT_EQ(model_.dictation.generation, before + 1);
  EXPECT_EQ(model_.dictation.phase, Dictation::Transcribing);
  // The transcript's limit is 180 s; its late end keeps the recording.
  EXPECT_EQ(run_timers_of(ui_, timings_.long_answer_limit), 1u);
  EXPECT_EQ(model_.status_message, "Nolm didn't answer in time.");
  // The path survives the timeout, so the user can try the same recording again.
  EXPECT_EQ(model_.dictation.retry_recording, "/r/a b.wav");
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
}

// Sending while recording takes several steps: stop, wait for the transcript, fetch the session,
// then send the message. The test answers them one by one and checks that each step waits for the
// one before.
TEST_F(Dictating, SendingWhileRecordingStopsAndSendsTheWordsWithTheDraft) {
  Session s;
  s.sessionId = "s1";
  s.status = "idle";
  s.cwd = "/w/s1";
  s.title = "One";
  s.harness = "claude_code";
  s.model = "opus";
  s.permissionMode = "auto";
  s.modified = "2999-01-01T00:00:00Z";
  model_.handle(msg::App{app::Sessions{{s}}});
  model_.select_session("s1");
  // Repeats the values of the session listed above, so the fetched state agrees with the selected
  // one when the send goes on.
  auto session_answer = value({{"sessionId", "s1"},
                               {"harness", "claude_code"},
                               {"model", "opus"},
                               {"permissionMode", "auto"},
                               {"cwd", "/w/s1"},
                               {"status", "idle"},
                               {"events", njson::array()}});
  struct Case {
    const char* name;
    AppAnswer outcome;
    bool sent;
    std::string prompt;
  };
  const Case cases[] = {
      {"words", value({{"kind", "text"}, {"value", " and more "}}), true, "look here and more"},
      {"empty", value({{"kind", "empty"}}), true, "look here"},
      {"no audio", value({{"kind", "noAudio"}}), false, ""},
  };
  for (const auto& c : cases) {
    model_.draft.pieces.clear();
    model_.sending.queued.reset();
    start_recording();
    model_.draft.composer_input->set_text("look here");
    model_.send_draft();
    EXPECT_EQ(commands(), (std::vector<std::string>{"stop_transcription {}"})) << c.name;
    ASSERT_TRUE(model_.sending.queued) << c.name;
    // The queued send is parked until the stop is answered. The outcome then decides: words or
    // "empty" let it go on, while noAudio drops it.
    EXPECT_TRUE(model_.sending.queued->awaiting_transcript);
    answer("stop_transcription", c.outcome);
    auto out = commands();
    if (!c.sent) {
      EXPECT_TRUE(out.empty()) << c.name;
      EXPECT_FALSE(model_.sending.queued) << c.name;
      // The typed text stays in the draft.
      EXPECT_EQ(piece_texts(), (std::vector<std::string>{"look here"})) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    // rfind with position 0 is a starts-with test; the arguments are left unchecked.
    EXPECT_EQ(out[0].rfind("get_session_by_id", 0), 0u) << c.name;
    answer("get_session_by_id", session_answer);
    out = commands();
    ASSERT_EQ(out.size(), 1u) << c.name;
    // The typed text and the trimmed words are joined by one space: "look here" and " and more "
    // give "look here and more". The closing quote in the pattern makes the match exact at the
    // end, so extra words in the "empty" case would fail it.
    EXPECT_NE(out[0].find(R"("prompt":")" + c.prompt + R"(")"), std::string::npos) << out[0];
    answer("send_msg", null_answer());
    // Lets the flash delay run out so that its timers don't carry over into the next case.
    run_timers_of(ui_, timings_.flash);
  }
}

// Minutes are not padded and never roll over into hours: 75 s is 1 * 60 + 15, so "1:15", and 3600
// s is "60:00". A negative time shows as "0:00".
TEST(RecordingTime, MinutesAndTwoDigitSeconds) {
  struct Case {
    int seconds;
    const char* want;
  };
  const Case cases[] = {{0, "0:00"},    {9, "0:09"},  {75, "1:15"},
                        {750, "12:30"}, {-3, "0:00"}, {3600, "60:00"}};
  for (const auto& c : cases)
    EXPECT_EQ(recording_time_text(std::chrono::seconds(c.seconds)), c.want) << c.seconds;
}

}  // namespace
}  // namespace nolm::devaze

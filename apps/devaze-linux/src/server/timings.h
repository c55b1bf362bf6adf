#pragma once
// Every delay and limit of the model and the link, in one place; tests set
// them small.

#include <chrono>
#include <cstddef>

namespace nolm::devaze {

// The own windows gone from the screen before a capture's grab and before
// an ink grab.
inline constexpr std::chrono::milliseconds CAPTURE_SETTLE_DELAY{150};
inline constexpr std::chrono::milliseconds INK_SETTLE_DELAY{120};

struct Timings {
  using ms = std::chrono::milliseconds;
  ms offline_retry{2000};  // after a failed attempt
  ms refused_retry{5000};  // after the app refused the first frame
  ms dropped_retry{1000};  // after a live connection dropped
  ms answer_limit{30000};
  ms long_answer_limit{180000};
  ms selected_session_limit{500};
  ms waiting_retry{500};
  std::size_t waiting_tries = 21;
  ms hover_open{150};       // resting on the pill before the panel opens
  ms pointer_leave{150};    // the highlight and the open list after a leave
  ms idle_reset{6000};      // a quiet spell before the pill's extras go
  ms attention_hold{2000};  // the attention look after the last ring
  ms flash{900};            // "Sent" and the decision labels
  ms capture_settle{CAPTURE_SETTLE_DELAY};
  ms flight_length{500};
  ms flight_step{16};
  ms level_poll{50};  // between a level answer and the next ask
  ms ink_settle{INK_SETTLE_DELAY};
  // After the last stroke before the drawing becomes an image: long enough
  // to keep one drawing in one image.
  ms ink_pause{1500};
  // An incoming message larger than this drops the connection.
  std::size_t max_message = std::size_t(64) << 20;
};

}  // namespace nolm::devaze

#pragma once
// PocketSphinx's functions (with the sphinxbase ones it is driven by), from
// the library opened at the first model load rather than linked (platform/
// loaded_library.h says why).

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>

#include "base/result.h"
#include "platform/loaded_library.h"

namespace nolm::transcription {

#define NOLM_SPHINX_CALLS(X) \
  X(cmd_ln_free_r)           \
  X(cmd_ln_init)             \
  X(cmn_live_get)            \
  X(cmn_live_set)            \
  X(ps_args)                 \
  X(ps_end_utt)              \
  X(ps_free)                 \
  X(ps_get_feat)             \
  X(ps_get_hyp)              \
  X(ps_init)                 \
  X(ps_process_raw)          \
  X(ps_start_utt)

struct SphinxCalls {
  NOLM_SPHINX_CALLS(NOLM_LIBRARY_FIELD)
};

// The table, loaded at the first call; the same error ever after when the
// library could not be loaded.
Result<const SphinxCalls*> sphinx_calls();

}  // namespace nolm::transcription

/*
 * Maps each StopReason to fixed text through two parallel switches, one for short keys and one for
 * messages, so a new enumerator needs a case in both, besides its entry in kStopReasons.
 */
#include "lm/stop_reason.h"

namespace kelvane {
namespace lm {

// Returns a string literal: the pointer stays valid for the whole program and is not to be freed.
const char* StopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::kMaxIterations:
      return "max_iter";
    case StopReason::kTimeLimit:
      return "time_limit";
    case StopReason::kTolerance:
      return "tol";
    case StopReason::kGradient:
      return "gradient";
    case StopReason::kNoProgress:
      return "no_progress";
    case StopReason::kCallback:
      return "callback";
    case StopReason::kValidation:
      return "validation";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; leaving out a default
  // label lets compilers warn about an unhandled one.
  return "";
}

// WriteResult stores this text for the winning start as the result's message.
const char* Describe(StopReason reason) {
  switch (reason) {
    case StopReason::kMaxIterations:
      return "maximum number of iterations reached";
    case StopReason::kTimeLimit:
      return "time limit reached";
    case StopReason::kTolerance:
      return "relative decrease of the objective below tol";
    case StopReason::kGradient:
      return "gradient below tolerance";
    case StopReason::kNoProgress:
      return "no step lowers the objective further (converged to working "
             "precision)";
    case StopReason::kCallback:
      return "stopped by the callback";
    case StopReason::kValidation:
      return "validation error did not improve by more than tol";
  }
  // Keeps the return non-null when no case matches.
  return "";
}

}  // namespace lm
}  // namespace kelvane

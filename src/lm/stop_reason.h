#ifndef KELVANE_LM_STOP_REASON_H_
#define KELVANE_LM_STOP_REASON_H_

namespace kelvane {
namespace lm {

// Why a training run ended.
enum class StopReason {
  kMaxIterations,
  kTimeLimit,
  kTolerance,   // the objective fell by less than tol over the window
  kGradient,    // gradient (near) zero
  kNoProgress,  // no trial step lowered the objective
  kCallback,    // the callback (or an interrupt) asked to stop
  kValidation,  // the validation error stopped improving
};

inline constexpr StopReason kStopReasons[] = {
    StopReason::kMaxIterations, StopReason::kTimeLimit,  StopReason::kTolerance,
    StopReason::kGradient,      StopReason::kNoProgress, StopReason::kCallback,
    StopReason::kValidation};

// A short key ("max_iter", "time_limit", ...), the name Python callers see.
const char* StopReasonName(StopReason reason);
// A sentence for messages.
const char* Describe(StopReason reason);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_STOP_REASON_H_

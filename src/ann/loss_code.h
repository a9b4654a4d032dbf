#ifndef KELVANE_ANN_LOSS_CODE_H_
#define KELVANE_ANN_LOSS_CODE_H_

#include "lm/loss.h"

namespace kelvane {
namespace ann {

// ann_train's loss codes: the code of each loss is its place here. Codes
// outside 1 to 5 mean plain squared residuals.
inline constexpr lm::Loss kLossByCode[] = {
    lm::Loss::kSquaredError, lm::Loss::kHuber,  lm::Loss::kSoftL1,
    lm::Loss::kCauchy,       lm::Loss::kArctan, lm::Loss::kTukey};
inline constexpr int kNumLossCodes =
    static_cast<int>(sizeof(kLossByCode) / sizeof(kLossByCode[0]));

inline constexpr lm::Loss LossOfCode(int code) {
  return code >= 1 && code < kNumLossCodes ? kLossByCode[code]
                                           : lm::Loss::kSquaredError;
}

// -1 for a loss ann_train has no code for.
inline constexpr int LossCode(lm::Loss loss) {
  for (int code = 0; code < kNumLossCodes; ++code) {
    if (kLossByCode[code] == loss) return code;
  }
  return -1;
}

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_LOSS_CODE_H_

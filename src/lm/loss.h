#ifndef KELVANE_LM_LOSS_H_
#define KELVANE_LM_LOSS_H_

#include <memory>
#include <string_view>

namespace ceres {
class LossFunction;
}

namespace kelvane {
namespace lm {

// Robust losses on each sample's squared residual (Ceres's definitions,
// with the scale in the targets' units).
enum class Loss { kSquaredError, kHuber, kSoftL1, kCauchy, kArctan, kTukey };

inline constexpr Loss kLosses[] = {Loss::kSquaredError, Loss::kHuber,
                                   Loss::kSoftL1,       Loss::kCauchy,
                                   Loss::kArctan,       Loss::kTukey};

// "squared_error", "huber", "soft_l1", "cauchy", "arctan", "tukey".
const char* LossName(Loss loss);
// The loss of that name; false for an unknown one.
bool LossByName(std::string_view name, Loss* loss);
// The Ceres loss function of a kind; null for plain squared error.
std::unique_ptr<ceres::LossFunction> MakeLoss(Loss loss, double scale);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_LOSS_H_

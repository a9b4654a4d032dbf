#ifndef KELVANE_LM_LOSS_H_
#define KELVANE_LM_LOSS_H_

#include <memory>
#include <string_view>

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

// A robust loss ρ(s) of a squared residual s at scale a, with Ceres
// Solver's definitions and arithmetic (HuberLoss, SoftLOneLoss, CauchyLoss,
// ArctanLoss, TukeyLoss), so that the fast trainer weighs residuals as the
// Ceres trainer does without linking Ceres.
class RobustLoss {
 public:
  RobustLoss(Loss loss, double scale);

  // rho[0] = ρ(s), rho[1] = ρ'(s), rho[2] = ρ''(s), for s >= 0.
  void Evaluate(double s, double rho[3]) const;

 private:
  Loss loss_;
  double a_;  // the scale
  double b_;  // a²
  double c_;  // 1 / a²
};

// ψ'(r) = ρ'(s) + 2 s ρ''(s), s = r², from Evaluate's values: the slope of
// the influence ψ(r) = ρ'(s) r, which Huber's variance of an M-estimate
// divides by (0 in Huber's linear tails, negative where a loss redescends).
inline double InfluenceSlope(double s, const double rho[3]) {
  return rho[1] + 2.0 * s * rho[2];
}

// The robust loss of a kind; null for plain squared error.
std::unique_ptr<RobustLoss> MakeLoss(Loss loss, double scale);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_LOSS_H_

/*
 * Evaluates a robust loss with its first two derivatives, and maps loss kinds to and from their
 * names. A RobustLoss derives its powers of the scale once, and Evaluate then branches on the
 * kind. Squared error and Huber's inner region leave the switch and share the identity loss at its
 * end. MakeLoss returns no object for squared error, so its result must be tested before use.
 */
#include "lm/loss.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvane {
namespace lm {

const char* LossName(Loss loss) {
  switch (loss) {
    case Loss::kSquaredError:
      return "squared_error";
    case Loss::kHuber:
      return "huber";
    case Loss::kSoftL1:
      return "soft_l1";
    case Loss::kCauchy:
      return "cauchy";
    case Loss::kArctan:
      return "arctan";
    case Loss::kTukey:
      return "tukey";
  }
  return "";
}

bool LossByName(std::string_view name, Loss* loss) {
  for (const Loss candidate : kLosses) {
    if (name == LossName(candidate)) {
      *loss = candidate;
      return true;
    }
  }
  // *loss keeps its old value here.
  return false;
}

// c_ reads b_, so b_ must stay declared before it. A scale of 2 gives b_ = 4 and c_ = 0.25.
RobustLoss::RobustLoss(Loss loss, double scale)
    : loss_(loss), a_(scale), b_(scale * scale), c_(1.0 / b_) {}

void RobustLoss::Evaluate(double s, double rho[3]) const {
  // Ceres's expressions, operation for operation: the same rounding.
  constexpr double kMin = std::numeric_limits<double>::min();
  switch (loss_) {
    case Loss::kSquaredError:
      break;
    case Loss::kHuber:
      // s is already squared, hence the comparison with a². For a = 1 and s = 4, r = 2 and rho =
      // {3, 0.5, -0.0625}.
      if (s > b_) {
        const double r = std::sqrt(s);
        rho[0] = 2.0 * a_ * r - b_;
        // The floor keeps the weight positive when the quotient underflows.
        rho[1] = std::max(kMin, a_ / r);
        rho[2] = -rho[1] / (2.0 * s);
        return;
      }
      break;
    case Loss::kSoftL1: {
      const double sum = 1.0 + s * c_;
      const double tmp = std::sqrt(sum);
      rho[0] = 2.0 * b_ * (tmp - 1.0);
      rho[1] = std::max(kMin, 1.0 / tmp);
      rho[2] = -(c_ * rho[1]) / (2.0 * sum);
      return;
    }
    case Loss::kCauchy: {
      const double sum = 1.0 + s * c_;
      const double inv = 1.0 / sum;
      rho[0] = b_ * std::log(sum);
      rho[1] = std::max(kMin, inv);
      rho[2] = -c_ * (inv * inv);
      return;
    }
    case Loss::kArctan: {
      // Ceres's ArctanLoss holds a and 1 / a².
      const double sum = 1 + s * s * c_;
      const double inv = 1 / sum;
      rho[0] = a_ * std::atan2(s, a_);
      rho[1] = std::max(kMin, inv);
      rho[2] = -2.0 * s * c_ * (inv * inv);
      return;
    }
    case Loss::kTukey:
      // Both branches meet at s = a² with ρ = a²/3 and ρ' = 0; beyond it a residual has no pull on
      // the fit.
      if (s <= b_) {
        const double value = 1.0 - s / b_;
        const double value_sq = value * value;
        rho[0] = b_ / 3.0 * (1.0 - value_sq * value);
        rho[1] = value_sq;
        rho[2] = -2.0 / b_ * value;
      } else {
        rho[0] = b_ / 3.0;
        rho[1] = 0.0;
        rho[2] = 0.0;
      }
      return;
  }
  rho[0] = s;
  rho[1] = 1.0;
  rho[2] = 0.0;
}

std::unique_ptr<RobustLoss> MakeLoss(Loss loss, double scale) {
  if (loss == Loss::kSquaredError) return nullptr;
  return std::make_unique<RobustLoss>(loss, scale);
}

}  // namespace lm
}  // namespace kelvane

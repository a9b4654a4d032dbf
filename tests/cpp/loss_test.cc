// The trainer's robust losses against Ceres's, whose definitions they
// follow.
#include "lm/loss.h"

#include <ceres/loss_function.h>
#include <gtest/gtest.h>

#include <memory>

namespace kelvane {
namespace lm {
namespace {

// Returns the Ceres loss of the same kind and scale. The caller owns it, so each kind and scale
// pair gets a fresh object.
std::unique_ptr<ceres::LossFunction> CeresLoss(Loss loss, double a) {
  switch (loss) {
    case Loss::kHuber:
      return std::make_unique<ceres::HuberLoss>(a);
    case Loss::kSoftL1:
      return std::make_unique<ceres::SoftLOneLoss>(a);
    case Loss::kCauchy:
      return std::make_unique<ceres::CauchyLoss>(a);
    case Loss::kArctan:
      return std::make_unique<ceres::ArctanLoss>(a);
    case Loss::kTukey:
      return std::make_unique<ceres::TukeyLoss>(a);
    case Loss::kSquaredError:
      break;
  }
  // Plain squared error leaves the switch by break and gets the loss whose value is s itself, with
  // derivatives 1 and 0.
  return std::make_unique<ceres::TrivialLoss>();
}

TEST(RobustLoss, SameValuesAndDerivativesAsCeres) {
  for (const Loss kind : kLosses) {
    for (const double a : {1e-3, 0.3, 1.0, 7.0, 1e4}) {
      SCOPED_TRACE(std::string(LossName(kind)) + " " + std::to_string(a));
      const auto ceres = CeresLoss(kind, a);
      const RobustLoss ours(kind, a);
      // Both sides of each loss's bend at s = a², and far out.
      for (const double s : {0.0, 1e-300, 1e-12, 0.25 * a * a, a * a,
                             a * a * (1 + 1e-15), 4.0 * a * a, 1e6, 1e300}) {
        double expected[3];
        double got[3];
        ceres->Evaluate(s, expected);
        ours.Evaluate(s, got);
        // Index 0 is the loss, 1 and 2 its first and second derivatives in s, the squared
        // residual. The comparison has no tolerance, so even a rounding difference from Ceres
        // fails, and so does a NaN.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], expected[k]) << s;
      }
    }
  }
  // Squared error has no loss object, so callers see a null pointer.
  EXPECT_EQ(MakeLoss(Loss::kSquaredError, 1.0), nullptr);
}

}  // namespace
}  // namespace lm
}  // namespace kelvane

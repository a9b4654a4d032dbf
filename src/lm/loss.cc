#include "lm/loss.h"

#include <ceres/loss_function.h>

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
  return false;
}

std::unique_ptr<ceres::LossFunction> MakeLoss(Loss loss, double scale) {
  switch (loss) {
    case Loss::kHuber:
      return std::make_unique<ceres::HuberLoss>(scale);
    case Loss::kSoftL1:
      return std::make_unique<ceres::SoftLOneLoss>(scale);
    case Loss::kCauchy:
      return std::make_unique<ceres::CauchyLoss>(scale);
    case Loss::kArctan:
      return std::make_unique<ceres::ArctanLoss>(scale);
    case Loss::kTukey:
      return std::make_unique<ceres::TukeyLoss>(scale);
    case Loss::kSquaredError:
      break;
  }
  return nullptr;
}

}  // namespace lm
}  // namespace kelvane

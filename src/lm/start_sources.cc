#include "lm/start_sources.h"

#include "lm/train_lm.h"

namespace kelvane {
namespace lm {

StartSources::StartSources(const LocalSamples& samples, const ScaledNet* net,
                           const Scaling* scaling,
                           const ceres::LossFunction* loss,
                           parallel::ThreadPool* pool,
                           parallel::Cancellation* cancellation)
    : num_samples_(samples.num_samples),
      num_validation_(samples.num_validation) {
  local_ = std::make_unique<LocalNormalEquationSource>(
      net, samples.inputs, samples.targets, samples.num_samples, scaling, loss,
      pool);
  local_->set_cancellation(cancellation);
  training_ = local_.get();
  if (samples.num_validation == 0) return;
  // The validation error is plain squared error, whatever the loss.
  local_validation_ = std::make_unique<LocalNormalEquationSource>(
      net, samples.validation_inputs, samples.validation_targets,
      samples.num_validation, scaling, nullptr, pool);
  local_validation_->set_cancellation(cancellation);
  validation_ = local_validation_.get();
}

StartSources::StartSources(const ExternalSamples& samples)
    : training_(samples.training),
      validation_(samples.num_validation > 0 ? samples.validation : nullptr),
      num_samples_(samples.num_samples),
      num_validation_(validation_ != nullptr ? samples.num_validation : 0) {}

}  // namespace lm
}  // namespace kelvane

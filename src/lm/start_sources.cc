/*
 * Gives a start its training and held-out sums through two raw pointers, set either to sources
 * built and owned here over the caller's rows or to borrowed external ones. The weight totals are
 * taken once, at construction.
 */
#include "lm/start_sources.h"

#include "lm/train_lm.h"

namespace kelvane {
namespace lm {

double TotalWeight(const double* weights, size_t count) {
  // Weights 2, 0.5 and 1 total 3.5; three samples without weights total 3.
  if (weights == nullptr) return static_cast<double>(count);
  double total = 0.0;
  for (size_t k = 0; k < count; ++k) total += weights[k];
  return total;
}

double TotalWeight(const LocalSamples& samples) {
  return TotalWeight(samples.sample_weights, samples.num_samples);
}

double TotalValidationWeight(const LocalSamples& samples) {
  return TotalWeight(samples.validation_weights, samples.num_validation);
}

StartSources::StartSources(const LocalSamples& samples, const ScaledNet* net,
                           const Scaling* scaling, const RobustLoss* loss,
                           parallel::ThreadPool* pool,
                           parallel::Cancellation* cancellation)
    : num_samples_(samples.num_samples),
      total_weight_(TotalWeight(samples)),
      num_validation_(TotalValidationWeight(samples)) {
  local_ = std::make_unique<LocalNormalEquationSource>(
      net, samples.inputs, samples.targets, samples.num_samples, scaling, loss,
      pool);
  local_->set_cancellation(cancellation);
  local_->set_sample_weights(samples.sample_weights);
  // Points at the heap object local_ owns, so moving this object leaves it valid.
  training_ = local_.get();
  // validation_ stays null, which tells callers that nothing is held out.
  if (samples.num_validation == 0) return;
  // The validation error is plain squared error, whatever the loss.
  local_validation_ = std::make_unique<LocalNormalEquationSource>(
      net, samples.validation_inputs, samples.validation_targets,
      samples.num_validation, scaling, nullptr, pool);
  local_validation_->set_cancellation(cancellation);
  local_validation_->set_sample_weights(samples.validation_weights);
  validation_ = local_validation_.get();
}

// local_ stays null, so batches() is false and SetBatch, which dereferences it, must not be
// called. num_validation_ can read validation_ because that member is declared, and so
// initialised, earlier; a null held-out source counts as 0 samples.
StartSources::StartSources(const ExternalSamples& samples)
    : training_(samples.training),
      validation_(samples.num_validation > 0 ? samples.validation : nullptr),
      num_samples_(static_cast<size_t>(samples.num_samples)),
      total_weight_(samples.num_samples),
      num_validation_(validation_ != nullptr ? samples.num_validation : 0) {}

}  // namespace lm
}  // namespace kelvane

#ifndef KELVANE_LM_START_SOURCES_H_
#define KELVANE_LM_START_SOURCES_H_

#include <cstddef>
#include <memory>

#include "lm/local_normal_equation_source.h"
#include "lm/normal_equation_source.h"
#include "lm/scaling.h"
#include "parallel/cancellation.h"
#include "parallel/thread_pool.h"

namespace kelvane {
namespace lm {

struct LocalSamples;
struct ExternalSamples;

// The number of samples, or their total weight when weighted.
double TotalWeight(const LocalSamples& samples);
// The same of the held-out samples.
double TotalValidationWeight(const LocalSamples& samples);
// The total of `count` frequency weights, or `count` without them (null).
double TotalWeight(const double* weights, size_t count);

// The normal equations one start draws on: of the caller's samples, on the
// start's own thread pool (where mini-batches can select rows), or from
// sources outside the process.
class StartSources {
 public:
  // All borrowed. Local samples are read from row blocks under `scaling`,
  // each block checked against `cancellation`.
  StartSources(const LocalSamples& samples, const ScaledNet* net,
               const Scaling* scaling, const RobustLoss* loss,
               parallel::ThreadPool* pool,
               parallel::Cancellation* cancellation);
  explicit StartSources(const ExternalSamples& samples);

  NormalEquationSource* training() const { return training_; }
  // Null without held-out samples.
  NormalEquationSource* validation() const { return validation_; }
  size_t num_samples() const { return num_samples_; }
  // The training samples' total weight (their number, unweighted): the
  // count per-sample means divide by.
  double total_weight() const { return total_weight_; }
  // The held-out samples' total weight (their number, unweighted).
  double num_validation() const { return num_validation_; }

  // Whether rows can be selected (the samples are at hand).
  bool batches() const { return local_ != nullptr; }
  // The training sums over these rows only, in order (null: all rows).
  void SetBatch(const size_t* rows, size_t count) {
    local_->SetSubset(rows, count);
  }

 private:
  std::unique_ptr<LocalNormalEquationSource> local_;
  std::unique_ptr<LocalNormalEquationSource> local_validation_;
  NormalEquationSource* training_ = nullptr;
  NormalEquationSource* validation_ = nullptr;
  size_t num_samples_ = 0;
  double total_weight_ = 0.0;
  double num_validation_ = 0.0;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_START_SOURCES_H_

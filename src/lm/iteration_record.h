#ifndef KELVANE_LM_ITERATION_RECORD_H_
#define KELVANE_LM_ITERATION_RECORD_H_

#include <cstddef>

namespace kelvane {
namespace lm {

// One line of a training run's history, in the caller's units.
struct IterationRecord {
  size_t iteration = 0;  // 0: the start; then one per step (full batch) or
                         // per pass over the data (mini-batch)
  size_t start = 0;      // which of the independent starts
  double mse = 0.0;      // mean squared error over all samples
  double loss = 0.0;     // the objective, 1/2 mean rho(r^2) (mse / 2 plain)
  double damping = 0.0;  // λ after the step
  double gradient_norm = 0.0;  // largest |gradient| entry, training units
  double step_norm = 0.0;      // largest |δ| entry, training units
  int rejections = 0;          // trial steps rejected on the way
  double seconds = 0.0;        // since training began
  // Mean squared error over the validation samples; NaN without them.
  double validation_mse = 0.0;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_ITERATION_RECORD_H_

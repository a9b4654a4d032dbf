#ifndef KELVANE_LM_NORMAL_EQUATION_SOURCE_H_
#define KELVANE_LM_NORMAL_EQUATION_SOURCE_H_

#include <cstddef>

#include "lm/normal_equations.h"

namespace kelvane {
namespace lm {

// Where the Levenberg–Marquardt loop gets its linear algebra from: the
// normal equations at a weight vector, and the objective alone for trial
// points. Local threads, a subset of the samples or a cluster answer the
// same two questions.
class NormalEquationSource {
 public:
  virtual ~NormalEquationSource() = default;
  virtual size_t num_parameters() const = 0;
  virtual void Evaluate(const double* weights, NormalEquations* out) = 0;
  virtual CostSummary Cost(const double* weights) = 0;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_NORMAL_EQUATION_SOURCE_H_

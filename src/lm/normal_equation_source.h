#ifndef KELVANE_LM_NORMAL_EQUATION_SOURCE_H_
#define KELVANE_LM_NORMAL_EQUATION_SOURCE_H_

#include <cstddef>
#include <vector>

#include "lm/normal_equations.h"

namespace kelvane {
namespace lm {

// Where the Levenberg–Marquardt loop gets its linear algebra from: the
// normal equations at a weight vector, and the objective alone for trial
// points. Local threads, a subset of the samples or a cluster answer the
// same two questions.
//
// Matrix-free steps ask a third and fourth: the gradient with JᵀJ's
// diagonal but without JᵀJ (out->jtj left empty), and the product JᵀJ·v at
// a weight vector, each one pass over the samples.
class NormalEquationSource {
 public:
  virtual ~NormalEquationSource() = default;
  virtual size_t num_parameters() const = 0;
  virtual void Evaluate(const double* weights, NormalEquations* out) = 0;
  virtual CostSummary Cost(const double* weights) = 0;
  virtual void EvaluateGradient(const double* weights,
                                NormalEquations* out) = 0;
  // out = JᵀJ v (P values each).
  virtual void Product(const double* weights, const double* v, double* out) = 0;
  // Weights of each output's rows in JᵀJ, Jᵀr and the products (not in F
  // or the sums of squares), for the curvature of outputs whose noise
  // differs; empty: 1 each (the default). Sources of one output ignore it.
  virtual void set_output_weights(const std::vector<double>& weights) {
    static_cast<void>(weights);
  }
  // Evaluate forms JᵀJ from every stride-th block of samples only, scaled
  // to all of them (the gradient and objective still cover every sample);
  // 1: from all. Sources that cannot subsample ignore it.
  virtual void set_curvature_stride(size_t stride) {
    static_cast<void>(stride);
  }
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_NORMAL_EQUATION_SOURCE_H_

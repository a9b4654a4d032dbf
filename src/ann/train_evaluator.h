#ifndef KELVANE_ANN_TRAIN_EVALUATOR_H_
#define KELVANE_ANN_TRAIN_EVALUATOR_H_

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "ann/network.h"

namespace kelvane {
namespace ann {

// One chunk of training samples with the network topology. Computes, for any
// flat weight vector, the residual of each sample and the Jacobian of the
// residuals with respect to every weight, in double precision. Immutable
// after construction, so EvaluateImpl may run on several threads at once.
class TrainEvaluator {
 public:
  // layers: inputs first, then hidden widths (the output unit is appended).
  // inputs: layers[0] * num_samples values, sample after sample.
  TrainEvaluator(const std::vector<size_t>& layers, const double* inputs,
                 const double* targets, size_t num_samples);

  size_t num_samples() const { return num_samples_; }
  size_t num_parameters() const { return network_.num_parameters(); }

  // residuals: num_samples values, output minus target (or the output alone
  // when subtract_targets is false). jacobian: null, or a num_samples x
  // num_parameters row-major array; every element is written.
  void EvaluateImpl(const double* parameters, double* residuals,
                    bool subtract_targets, double* jacobian) const;

 private:
  void Init(const size_t* layers, size_t num_layers, const double* inputs,
            const double* targets, size_t num_samples);

  size_t num_samples_ = 0;
  // The C library's tanh: the reference rounding of this path.
  Network<double, LibmTanh> network_;
  Eigen::MatrixXd targets_;
  Eigen::MatrixXd inputs_;
};

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_TRAIN_EVALUATOR_H_

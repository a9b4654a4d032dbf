/*
 * Copies one chunk of samples into matrices at construction, then turns a weight vector into
 * residuals and, on request, their Jacobian. The forward pass fills a workspace that is handed on
 * to the Jacobian pass, so the two must run in that order on the same parameters.
 */
#include "ann/train_evaluator.h"

#include "common/checked_math.h"

namespace kelvane {
namespace ann {

TrainEvaluator::TrainEvaluator(const std::vector<size_t>& layers,
                               const double* inputs, const double* targets,
                               size_t num_samples) {
  Init(layers.data(), layers.size(), inputs, targets, num_samples);
}

void TrainEvaluator::Init(const size_t* layers, size_t num_layers,
                          const double* inputs, const double* targets,
                          size_t num_samples) {
  num_samples_ = num_samples;
  network_ = Network<double, LibmTanh>(
      std::vector<size_t>(layers, layers + num_layers));
  const Eigen::Index n = ToIndexOrThrow(num_samples);
  const Eigen::Index num_inputs = ToIndexOrThrow(network_.num_inputs());
  // Assigning a Map to a matrix copies the values, so the evaluator keeps no pointer to the
  // caller's arrays.
  targets_ = Eigen::Map<const Eigen::MatrixXd>(targets, 1, n);
  inputs_ = Eigen::Map<const Eigen::MatrixXd>(inputs, num_inputs, n);
}

void TrainEvaluator::EvaluateImpl(const double* parameters, double* residuals,
                                  bool subtract_targets,
                                  double* jacobian) const {
  // Local, so that concurrent calls share no scratch memory.
  Network<double, LibmTanh>::Workspace workspace;
  network_.Forward(parameters, inputs_, &workspace);
  const Eigen::MatrixXd& output = workspace.activations.back();
  const Eigen::Index n = static_cast<Eigen::Index>(num_samples_);
  for (Eigen::Index k = 0; k < n; ++k) {
    residuals[k] =
        subtract_targets ? output(0, k) - targets_(0, k) : output(0, k);
  }
  if (jacobian == nullptr) return;
  // The last argument spaces the samples: with 3 parameters, sample 2's derivatives start at
  // jacobian[6].
  network_.Jacobian(parameters, inputs_, &workspace, jacobian,
                    static_cast<Eigen::Index>(network_.num_parameters()));
}

}  // namespace ann
}  // namespace kelvane

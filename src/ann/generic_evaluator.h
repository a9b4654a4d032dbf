#ifndef KELVANE_ANN_GENERIC_EVALUATOR_H_
#define KELVANE_ANN_GENERIC_EVALUATOR_H_

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "ann/network.h"

namespace kelvane {
namespace ann {

class NormalizeFunction;

// A fully connected network: tanh hidden layers and one linear output, which
// the constructor appends to the given layer list. Parameters travel as one
// flat vector laid out as Layout describes.
template <typename T>
class GenericEvaluator {
 public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

  // Parameters are left uninitialised; load them before evaluating.
  explicit GenericEvaluator(std::vector<size_t> layers);

  // Appends the output layer and allocates the matrices. Run by the
  // constructor; later calls change nothing.
  void Init();

  // inputs: one column per sample (layers[0] rows). Returns 1 x N outputs.
  template <typename M>
  Matrix Evaluate(const M& inputs) const;

  // Reads exactly num_parameters() values.
  void set_weights(const T* flat);
  std::vector<T> weights() const;

  // Length of the flat weight vector.
  size_t num_parameters() const;

  // The layer sizes, output included.
  const std::vector<size_t>& layers() const { return layers_; }

 private:
  friend class NormalizeFunction;

  std::vector<size_t> layers_;
  std::vector<Matrix> weights_;
  std::vector<Vector> biases_;
  Layout layout_;
  bool initialised_ = false;
};

template <typename T>
template <typename M>
typename GenericEvaluator<T>::Matrix GenericEvaluator<T>::Evaluate(
    const M& inputs) const {
  Matrix activations = inputs;
  Matrix next;
  const size_t num_layers = weights_.size();
  for (size_t i = 0; i < num_layers; ++i) {
    // The product goes to separate storage: activations is both operand and
    // destination of the layer. LibmTanh: the C library's tanh for double,
    // Eigen's vectorised one for float.
    Network<T, LibmTanh>::Layer(weights_[i], biases_[i], activations,
                                i + 1 < num_layers, &next);
    activations.swap(next);
  }
  return activations;
}

extern template class GenericEvaluator<float>;
extern template class GenericEvaluator<double>;

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_GENERIC_EVALUATOR_H_

/*
 * Allocates a network's matrices from a layer list and copies parameters between them and a flat
 * vector. The constructor runs Init, which builds the Layout that set_weights and weights both
 * follow, so values come back in the order they were loaded.
 */
#include "ann/generic_evaluator.h"

#include <utility>

#include "common/checked_math.h"

namespace kelvane {
namespace ann {

template <typename T>
GenericEvaluator<T>::GenericEvaluator(std::vector<size_t> layers)
    : layers_(std::move(layers)) {
  Init();
}

template <typename T>
void GenericEvaluator<T>::Init() {
  // A second run would append a second output layer.
  if (initialised_) return;
  initialised_ = true;
  // An empty list becomes a lone output layer without transitions. layout_ stays empty here and
  // its num_transitions() would wrap around, which is why the other methods go by weights_.
  if (layers_.empty()) {
    layers_.push_back(1);
    return;
  }
  layout_ = Layout(layers_);
  layers_ = layout_.layers();
  const size_t num_layers = layout_.num_transitions();
  weights_.reserve(num_layers);
  biases_.reserve(num_layers);
  for (size_t i = 0; i < num_layers; ++i) {
    weights_.emplace_back(ToIndexOrThrow(layout_.rows(i)),
                          ToIndexOrThrow(layout_.cols(i)));
    biases_.emplace_back(ToIndexOrThrow(layout_.rows(i)));
  }
}

template <typename T>
void GenericEvaluator<T>::set_weights(const T* flat) {
  for (size_t i = 0; i < weights_.size(); ++i) {
    // Copies out of the view, so flat need not outlive the call.
    biases_[i] = layout_.Biases(flat, i);
    weights_[i] = layout_.Weights(flat, i);
  }
}

template <typename T>
std::vector<T> GenericEvaluator<T>::weights() const {
  std::vector<T> flat(num_parameters());
  for (size_t i = 0; i < weights_.size(); ++i) {
    layout_.Biases(flat.data(), i) = biases_[i];
    layout_.Weights(flat.data(), i) = weights_[i];
  }
  return flat;
}

template <typename T>
size_t GenericEvaluator<T>::num_parameters() const {
  return weights_.empty() ? 0 : layout_.num_parameters();
}

template class GenericEvaluator<float>;
template class GenericEvaluator<double>;

}  // namespace ann
}  // namespace kelvane

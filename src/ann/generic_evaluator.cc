#include "ann/generic_evaluator.h"

#include <algorithm>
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
  layers_.push_back(1);
  if (layers_.size() < 2) return;
  const size_t num_layers = layers_.size() - 1;
  weights_.reserve(num_layers);
  biases_.reserve(num_layers);
  for (size_t i = 0; i < num_layers; ++i) {
    const auto rows = ToIndexOrThrow(layers_[i + 1]);
    const auto cols = ToIndexOrThrow(layers_[i]);
    ToIndexOrThrow(MulOrThrow(layers_[i + 1], layers_[i]));
    weights_.emplace_back(rows, cols);
    biases_.emplace_back(rows);
  }
}

template <typename T>
void GenericEvaluator<T>::set_weights(const T* flat) {
  for (size_t i = 0; i < weights_.size(); ++i) {
    std::copy_n(flat, biases_[i].size(), biases_[i].data());
    flat += biases_[i].size();
    std::copy_n(flat, weights_[i].size(), weights_[i].data());
    flat += weights_[i].size();
  }
}

template <typename T>
std::vector<T> GenericEvaluator<T>::weights() const {
  std::vector<T> flat;
  flat.reserve(num_parameters());
  for (size_t i = 0; i < weights_.size(); ++i) {
    flat.insert(flat.end(), biases_[i].data(),
                biases_[i].data() + biases_[i].size());
    flat.insert(flat.end(), weights_[i].data(),
                weights_[i].data() + weights_[i].size());
  }
  return flat;
}

template <typename T>
size_t GenericEvaluator<T>::num_parameters() const {
  size_t count = 0;
  for (size_t i = 0; i < weights_.size(); ++i) {
    count += static_cast<size_t>(biases_[i].size()) +
             static_cast<size_t>(weights_[i].size());
  }
  return count;
}

template class GenericEvaluator<float>;
template class GenericEvaluator<double>;

}  // namespace ann
}  // namespace kelvane

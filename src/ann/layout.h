#ifndef KELVANE_ANN_LAYOUT_H_
#define KELVANE_ANN_LAYOUT_H_

#include <Eigen/Core>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace kelvane {
namespace ann {

// Where each parameter of a network lives in the flat weight vector: per
// layer transition t the bias vector (rows(t) values), then the weight
// matrix in column-major order (rows(t) x cols(t): rows are units of the
// next layer). Every evaluator, trainer and fold reads the vector through
// this one description.
class Layout {
 public:
  Layout() = default;
  // layers: inputs, then hidden widths; the linear output layer of
  // num_outputs units is appended (they share the hidden layers). Sizes
  // whose parameter count cannot be represented throw std::bad_alloc.
  explicit Layout(const std::vector<size_t>& layers, size_t num_outputs = 1);

  size_t num_inputs() const { return layers_[0]; }
  size_t num_outputs() const { return layers_.back(); }
  size_t num_parameters() const { return num_parameters_; }
  size_t num_transitions() const { return layers_.size() - 1; }
  // Layer sizes, output included.
  const std::vector<size_t>& layers() const { return layers_; }
  size_t rows(size_t t) const { return layers_[t + 1]; }
  size_t cols(size_t t) const { return layers_[t]; }
  size_t bias_offset(size_t t) const { return bias_offsets_[t]; }
  size_t weight_offset(size_t t) const { return weight_offsets_[t]; }

  // Transition t's weight matrix and bias vector viewed in a flat vector
  // (read-only views of a const one).
  template <typename T>
  auto Weights(T* flat, size_t t) const {
    return Eigen::Map<Mapped<T, Eigen::Dynamic>>(
        flat + weight_offsets_[t], static_cast<Eigen::Index>(rows(t)),
        static_cast<Eigen::Index>(cols(t)));
  }
  template <typename T>
  auto Biases(T* flat, size_t t) const {
    return Eigen::Map<Mapped<T, 1>>(flat + bias_offsets_[t],
                                    static_cast<Eigen::Index>(rows(t)));
  }

 private:
  template <typename T, int Cols>
  using Mapped = std::conditional_t<
      std::is_const_v<T>,
      const Eigen::Matrix<std::remove_const_t<T>, Eigen::Dynamic, Cols>,
      Eigen::Matrix<T, Eigen::Dynamic, Cols>>;

  std::vector<size_t> layers_;
  std::vector<size_t> bias_offsets_;
  std::vector<size_t> weight_offsets_;
  size_t num_parameters_ = 0;
};

}  // namespace ann
}  // namespace kelvane

#endif  // KELVANE_ANN_LAYOUT_H_

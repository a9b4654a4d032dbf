#ifndef KELVANE_PYTHON_PARTITION_H_
#define KELVANE_PYTHON_PARTITION_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lm/local_normal_equation_source.h"
#include "lm/loss.h"
#include "lm/scaling.h"
#include "python/numpy_arrays.h"

namespace kelvane {
namespace python {

// One partition of a cluster's samples, as a worker sees it: its arrays
// (held, read in place) under the run's scaling and loss, and the sums the
// worker adds to the run's for a weight vector, each asked by name. Every
// answer is a tuple of NumPy arrays and numbers (see the methods), computed
// without the interpreter lock on a pool of `threads`.
class Partition {
 public:
  // Output weights: one per output (see set_output_weights of the
  // sources), or none.
  using OutputWeights = std::optional<std::vector<double>>;

  Partition(std::vector<size_t> layers, CArray<double> inputs,
            CArray<double> targets, lm::Scaling scaling,
            const std::string& loss, double loss_scale, int threads,
            pybind11::object sample_weights);

  // Which rows form JᵀJ (see LocalNormalEquationSource::
  // set_curvature_stride and set_curvature_rows): the stride, the index of
  // the partition's first row among all the fit's rows, and the share of
  // the fit's weight the forming rows carry.
  struct Curvature {
    size_t stride = 1;
    size_t first_row = 0;
    double share = 0.0;
  };

  // (JᵀJ with both triangles, Jᵀr, then the summary: cost, sum of
  // squares, count, and those two per output).
  pybind11::tuple Equations(CArray<double> weights,
                            const OutputWeights& output_weights,
                            const Curvature& curvature) const;
  // (the weight of the rows that form JᵀJ at curvature's stride and first
  // row, the weight of all rows): what a fit's share adds up from.
  pybind11::tuple CurvatureWeights(const Curvature& curvature) const;
  // The summary alone.
  pybind11::tuple Cost(CArray<double> weights) const;
  // (JᵀJ's diagonal, Jᵀr, then the summary).
  pybind11::tuple Gradient(CArray<double> weights,
                           const OutputWeights& output_weights) const;
  // JᵀJ·vector.
  CArray<double> Product(CArray<double> weights, CArray<double> vector,
                         const OutputWeights& output_weights) const;

 private:
  // work(&source) on a source of this partition, without the lock.
  template <typename F>
  void WithSource(const OutputWeights& output_weights, F&& work) const;
  CArray<double> Weights(CArray<double> weights) const;

  std::vector<size_t> layers_;
  lm::Scaling scaling_;
  lm::ScaledNet net_;
  CArray<double> inputs_;
  CArray<double> targets_;
  CArray<double> sample_weights_;  // empty when unweighted
  bool weighted_ = false;
  lm::Loss loss_;
  double loss_scale_;
  int threads_;
  size_t num_samples_ = 0;
};

void BindPartition(pybind11::module_& module);

}  // namespace python
}  // namespace kelvane

#endif  // KELVANE_PYTHON_PARTITION_H_

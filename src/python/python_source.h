#ifndef KELVANE_PYTHON_PYTHON_SOURCE_H_
#define KELVANE_PYTHON_PYTHON_SOURCE_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>

#include "lm/normal_equation_source.h"
#include "python/numpy_arrays.h"

namespace kelvane {
namespace python {

// Normal equations answered by a Python object (a cluster's map-reduce):
// evaluate(weights) -> (JᵀJ as a symmetric P x P array, Jᵀr, *summary);
// cost(weights) -> summary; for matrix-free steps gradient(weights) ->
// (JᵀJ's diagonal, Jᵀr, *summary) and product(weights, v) -> JᵀJ v, where
// a summary is (cost, sum_squares, count, cost per output, sum of squares
// per output). Any may answer
// None instead: the time limit ran out mid-way, which ends the run as a
// time limit does. Called from native training without the lock;
// a Python exception waits in *error and PythonFailed unwinds the run.
class PythonSource : public lm::NormalEquationSource {
 public:
  PythonSource(pybind11::object source, size_t num_parameters,
               size_t num_outputs, std::exception_ptr* error)
      : source_(std::move(source)),
        p_(num_parameters),
        m_(num_outputs),
        error_(error) {}

  size_t num_parameters() const override { return p_; }
  void Evaluate(const double* weights, lm::NormalEquations* out) override;
  lm::CostSummary Cost(const double* weights) override;
  void EvaluateGradient(const double* weights,
                        lm::NormalEquations* out) override;
  void Product(const double* weights, const double* v, double* out) override;
  // Handed on to the source's set_output_weights(list), if it has one.
  void set_output_weights(const std::vector<double>& weights) override;
  // Handed on to the source's set_curvature_stride(int), if it has one: a
  // source of several partitions thins JᵀJ as one local source would. It
  // answers False where the time limit ran out before the thinning's
  // weights were known, which ends the run as None does above.
  void set_curvature_stride(size_t stride) override;

 private:
  CArray<double> Weights(const double* weights) const;
  // A P-vector answer into out.
  void ReadVector(const pybind11::handle& answer, double* out) const;
  void ReadEquations(const pybind11::tuple& answer,
                     lm::NormalEquations* out) const;
  // The summary that starts at answer[first] into out.
  void ReadSummary(const pybind11::tuple& answer, size_t first,
                   lm::CostSummary* out) const;
  void ReadOutputs(const pybind11::handle& answer, Eigen::VectorXd* out) const;
  // body() answers false when the source gave up for the time limit.
  template <typename F>
  void Call(F&& body);

  pybind11::object source_;
  size_t p_;
  size_t m_;
  std::exception_ptr* error_;
};

}  // namespace python
}  // namespace kelvane

#endif  // KELVANE_PYTHON_PYTHON_SOURCE_H_

/*
 * Gives Python a Partition object that holds a block of samples and computes least-squares sums
 * over it for a given weight vector. The constructor checks shapes once and keeps the arrays. Each
 * computing method then follows the same path: check the arguments while Python objects may still
 * be touched, let WithSource build a loss, thread pool and equation source and run one request on
 * them, and pack the native results into new arrays. Nothing computed is kept between calls, so
 * the methods can be called in any order.
 */
#include "python/partition.h"

#include <ceres/loss_function.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "lm/loss.h"
#include "parallel/thread_limits.h"
#include "parallel/thread_pool.h"
#include "python/interpreter_lock.h"

namespace py = pybind11;

namespace kelvane {
namespace python {
namespace {

// Given a pointer and no base object, pybind11 copies the values, so the array may outlive the
// vector it came from.
CArray<double> VectorArray(const Eigen::VectorXd& v) {
  return CArray<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// `head` (the arrays of an answer), then the summary: cost, sum of
// squares, count, the first two per output, the squared influences, the
// influence's slopes and the curvature's weights.
py::tuple WithSummary(const lm::CostSummary& sums, py::list head) {
  // Callers in Python read these by position, so the order is part of the interface. With an empty
  // head the cost is item 0; after the two arrays of Equations or Gradient it is item 2.
  head.append(sums.cost);
  head.append(sums.sum_squares);
  head.append(sums.count);
  head.append(VectorArray(sums.output_cost));
  head.append(VectorArray(sums.output_squares));
  head.append(sums.influence);
  head.append(sums.influence_slope);
  head.append(sums.slope);
  return py::tuple(head);
}

// The scaling, once it covers every input and some outputs.
lm::Scaling Covering(const std::vector<size_t>& layers, lm::Scaling scaling) {
  // The emptiness test comes first because the later ones read layers[0]. With layers {3, 8}, for
  // instance, input_scale and input_offset must each hold 3 values, while the targets only need
  // equally many scales and offsets, at least one.
  if (layers.empty() || layers[0] == 0 ||
      scaling.input_scale.size() != layers[0] ||
      scaling.input_offset.size() != layers[0] ||
      scaling.target_scale.empty() ||
      scaling.target_offset.size() != scaling.target_scale.size()) {
    throw std::invalid_argument("the scaling must cover every input");
  }
  return scaling;
}

// Turns an unknown name into an exception while the partition is being constructed, before any
// sums are asked for.
lm::Loss LossNamed(const std::string& name) {
  lm::Loss loss;
  if (!lm::LossByName(name, &loss)) {
    throw std::invalid_argument("unknown loss '" + name + "'");
  }
  return loss;
}

}  // namespace

// Members initialise in the order the class declares them, not the order written here: layers_
// must precede scaling_, since Covering reads it, and both must precede net_. Aligned returns a
// suitably placed array as it is, so the partition then shares its memory with the caller instead
// of owning a copy.
Partition::Partition(std::vector<size_t> layers, CArray<double> inputs,
                     CArray<double> targets, lm::Scaling scaling,
                     const std::string& loss, double loss_scale, int threads,
                     py::object sample_weights)
    : layers_(std::move(layers)),
      scaling_(Covering(layers_, std::move(scaling))),
      net_(layers_, scaling_.num_outputs()),
      inputs_(Aligned(std::move(inputs))),
      targets_(Aligned(std::move(targets))),
      loss_(LossNamed(loss)),
      loss_scale_(loss_scale),
      threads_(threads) {
  if (threads < 1 || threads > parallel::kMaxThreads) {
    throw std::invalid_argument("threads out of range");
  }
  const size_t m = scaling_.num_outputs();
  // The division relies on Covering having refused a scaling without outputs.
  num_samples_ = static_cast<size_t>(targets_.size()) / m;
  // Multiplying back catches a remainder the integer division dropped: 7 target values with m = 2
  // give 3 samples, and 3 * 2 is not 7. With 6 targets and 3 inputs per sample, inputs must hold
  // exactly 9 values.
  if (static_cast<size_t>(targets_.size()) != num_samples_ * m ||
      static_cast<size_t>(inputs_.size()) != num_samples_ * layers_[0]) {
    throw std::invalid_argument("inputs and targets disagree in size");
  }
  // There is one weight per sample, not per target value. The flag, rather than the array's size,
  // tells WithSource whether to pass the weights on.
  if (!sample_weights.is_none()) {
    sample_weights_ = Aligned(sample_weights.cast<CArray<double>>());
    weighted_ = true;
    if (static_cast<size_t>(sample_weights_.size()) != num_samples_) {
      throw std::invalid_argument(
          "sample weights and targets disagree in size");
    }
  }
}

// The result may be the caller's own array or an aligned copy. Callers must hold on to it while
// native code reads its raw pointer.
CArray<double> Partition::Weights(CArray<double> weights) const {
  weights = Aligned(std::move(weights));
  if (static_cast<size_t>(weights.size()) != net_.num_parameters()) {
    throw std::invalid_argument("weights, inputs and targets disagree in size");
  }
  return weights;
}

// Shared frame of the computing methods. The work runs without the interpreter lock, so it must
// stick to raw pointers and native values and not create, copy or release Python objects. The
// source lives only for the call; results have to be written to variables of the calling method.
template <typename F>
void Partition::WithSource(const OutputWeights& output_weights,
                           F&& work) const {
  if (output_weights && output_weights->size() != scaling_.num_outputs()) {
    throw std::invalid_argument("one output weight per output");
  }
  const auto function = lm::MakeLoss(loss_, loss_scale_);
  WithoutInterpreterLock([&] {
    // The source keeps pointers to the pool and the loss, so both are declared before it and
    // destroyed after it.
    parallel::ThreadPool pool(threads_);
    lm::LocalNormalEquationSource source(&net_, inputs_.data(), targets_.data(),
                                         num_samples_, &scaling_,
                                         function.get(), &pool);
    if (weighted_) source.set_sample_weights(sample_weights_.data());
    if (output_weights) source.set_output_weights(*output_weights);
    work(&source);
  });
}

py::tuple Partition::Equations(CArray<double> weights,
                               const OutputWeights& output_weights,
                               const Curvature& curvature) const {
  // Reassigning the parameter keeps a possible aligned copy alive until the method returns, beyond
  // the lambda's use of its pointer.
  weights = Weights(std::move(weights));
  lm::NormalEquations equations;
  WithSource(output_weights, [&](lm::LocalNormalEquationSource* source) {
    // The curvature settings must reach the source before Evaluate forms the sums.
    source->set_curvature_stride(curvature.stride);
    source->set_curvature_rows(curvature.first_row, curvature.share);
    source->Evaluate(weights.data(), &equations);
  });
  // JᵀJ with both triangles: the sums travel as plain symmetric arrays.
  const auto p = static_cast<py::ssize_t>(equations.jtr.size());
  CArray<double> jtj({p, p});
  // Only the lower triangle of equations.jtj is read and mirrored: lower entries 4, 1, 3 become
  // rows (4, 1) and (1, 3). Eigen's map is column-major and the array row-major, which is harmless
  // only because the matrix is symmetric.
  Eigen::Map<Eigen::MatrixXd>(jtj.mutable_data(), p, p) =
      equations.jtj.selfadjointView<Eigen::Lower>();
  py::list head;
  head.append(jtj);
  head.append(VectorArray(equations.jtr));
  return WithSummary(equations, head);
}

// Needs no network weights. Adding the pairs of all partitions gives the share that Equations
// takes: (30, 100) and (20, 100) make 50 / 200 = 0.25.
py::tuple Partition::CurvatureWeights(const Curvature& curvature) const {
  std::pair<double, double> sums;
  WithSource(std::nullopt, [&](lm::LocalNormalEquationSource* source) {
    source->set_curvature_rows(curvature.first_row, curvature.share);
    sums = source->CurvatureWeights(curvature.stride);
  });
  return py::make_tuple(sums.first, sums.second);
}

py::tuple Partition::Cost(CArray<double> weights) const {
  weights = Weights(std::move(weights));
  lm::CostSummary summary;
  WithSource(std::nullopt, [&](lm::LocalNormalEquationSource* source) {
    summary = source->Cost(weights.data());
  });
  return WithSummary(summary, py::list());
}

// Hands back the diagonal in place of the full matrix, so for p parameters the answer carries p
// values where Equations has p * p.
py::tuple Partition::Gradient(CArray<double> weights,
                              const OutputWeights& output_weights) const {
  weights = Weights(std::move(weights));
  lm::NormalEquations equations;
  WithSource(output_weights, [&](lm::LocalNormalEquationSource* source) {
    source->EvaluateGradient(weights.data(), &equations);
  });
  py::list head;
  head.append(VectorArray(equations.diagonal));
  head.append(VectorArray(equations.jtr));
  return WithSummary(equations, head);
}

CArray<double> Partition::Product(CArray<double> weights, CArray<double> vector,
                                  const OutputWeights& output_weights) const {
  weights = Weights(std::move(weights));
  vector = Aligned(std::move(vector));
  if (vector.size() != weights.size()) {
    throw std::invalid_argument("vector has the wrong size");
  }
  // The array is allocated and its pointer fetched here, while the interpreter lock is still held;
  // the work then writes straight into it.
  CArray<double> out(weights.size());
  double* target = out.mutable_data();
  WithSource(output_weights, [&](lm::LocalNormalEquationSource* source) {
    source->Product(weights.data(), vector.data(), target);
  });
  return out;
}

void BindPartition(py::module_& module) {
  py::class_<Partition>(
      module, "Partition",
      "One partition of a cluster's samples and the sums a worker adds for "
      "it under the run's scaling and loss.")
      .def(py::init<std::vector<size_t>, CArray<double>, CArray<double>,
                    lm::Scaling, const std::string&, double, int, py::object>(),
           py::arg("layers"), py::arg("inputs"), py::arg("targets"),
           py::arg("scaling"), py::arg("loss"), py::arg("loss_scale"),
           py::arg("threads"), py::arg("sample_weights") = py::none())
      .def(
          "equations",
          [](const Partition& self, CArray<double> weights,
             const Partition::OutputWeights& output_weights, size_t stride,
             size_t first_row, double share) {
            // The braces fill Curvature by position, so their order must match its fields.
            return self.Equations(std::move(weights), output_weights,
                                  {stride, first_row, share});
          },
          py::arg("weights"), py::arg("output_weights") = py::none(),
          py::arg("curvature_stride") = 1, py::arg("first_row") = 0,
          py::arg("curvature_share") = 0.0,
          "(JᵀJ, Jᵀr, cost, sum of squares, count, cost per output, sum of "
          "squares per output, squared influences, influence slopes, "
          "curvature weights); JᵀJ from every curvature_stride-th row of "
          "the fit (this partition's first being its row first_row), "
          "divided by the share of the fit's weight in those rows (0: this "
          "partition's own)")
      .def(
          "curvature_weights",
          [](const Partition& self, size_t stride, size_t first_row) {
            // The share is what this call helps to work out, so zero is passed in its place.
            return self.CurvatureWeights({stride, first_row, 0.0});
          },
          py::arg("curvature_stride"), py::arg("first_row"),
          "(weight of the rows that form JᵀJ at this stride, weight of all "
          "rows)")
      .def("cost", &Partition::Cost, py::arg("weights"),
           "(cost, sum of squares, count, cost per output, sum of squares "
           "per output, squared influences, influence slopes, curvature "
           "weights)")
      .def("gradient", &Partition::Gradient, py::arg("weights"),
           py::arg("output_weights") = py::none(),
           "(JᵀJ's diagonal, Jᵀr, then the summary as cost gives it)")
      .def("product", &Partition::Product, py::arg("weights"),
           py::arg("vector"), py::arg("output_weights") = py::none(),
           "JᵀJ·vector");
}

}  // namespace python
}  // namespace kelvane

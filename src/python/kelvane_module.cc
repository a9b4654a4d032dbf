// The extension kelvane._core: thin bindings of the fast trainer and the
// fast prediction path. The Python layer checks the user's arguments in its
// own words and converts arrays (float64 or float32, C-contiguous); here
// they are viewed in place, sizes are checked as far as memory safety
// needs, the lock is released for the work and failures become Python
// exceptions.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ann/network.h"
#include "ann/predictor.h"
#include "ann/variance_predictor.h"
#include "common/all_finite.h"
#include "common/available_memory.h"
#include "lm/local_normal_equation_source.h"
#include "lm/loss.h"
#include "lm/train_lm.h"
#include "parallel/thread_limits.h"
#include "parallel/thread_pool.h"
#include "python/build_config.h"
#include "python/interpreter_lock.h"
#include "python/numpy_arrays.h"
#include "python/python_source.h"
#include "simd/kernels.h"

namespace py = pybind11;

namespace kelvane {
namespace python {
namespace {

const char* LinearSolverName(lm::LinearSolver solver) {
  switch (solver) {
    case lm::LinearSolver::kAuto:
      return "auto";
    case lm::LinearSolver::kDense:
      return "dense";
    case lm::LinearSolver::kConjugateGradient:
      return "cg";
  }
  return "";
}

lm::LinearSolver LinearSolverByName(const std::string& name) {
  for (const auto solver : {lm::LinearSolver::kAuto, lm::LinearSolver::kDense,
                            lm::LinearSolver::kConjugateGradient}) {
    if (name == LinearSolverName(solver)) return solver;
  }
  throw std::invalid_argument("unknown linear solver '" + name + "'");
}

lm::Loss LossByName(const std::string& name) {
  lm::Loss loss;
  if (!lm::LossByName(name, &loss)) {
    throw std::invalid_argument("unknown loss '" + name + "'");
  }
  return loss;
}

// A refusal as its Python exception: MemoryError for sizes beyond the
// machine, ValueError otherwise.
void ThrowIfFailed(const Status& status) {
  if (status.ok()) return;
  if (status.code() == Status::Code::kResourceExhausted) {
    PyErr_SetString(PyExc_MemoryError, status.message().c_str());
    throw py::error_already_set();
  }
  throw std::invalid_argument(status.message());
}

// Runs on the calling thread, without the lock, once per record: calls the
// Python callable (if any); a truthy answer stops training (see CallPython
// for exceptions and signals).
bool CallCallback(const py::object& callback, std::exception_ptr* error,
                  const lm::IterationRecord& record) {
  return CallPython(error, [&] {
    return callback.is_none() || !py::bool_(callback(record));
  });
}

// Per-output values: a float for one output (as a single-output fit has
// always given), an array for several.
py::object PerOutput(const std::vector<double>& values, size_t num_outputs) {
  if (num_outputs == 1) return py::float_(values.empty() ? 0.0 : values[0]);
  CArray<double> out(static_cast<py::ssize_t>(num_outputs));
  for (size_t j = 0; j < num_outputs; ++j) {
    out.mutable_data()[j] = j < values.size() ? values[j] : 0.0;
  }
  return std::move(out);
}

py::dict ResultDict(const lm::TrainLMResult& result, size_t num_outputs) {
  py::dict out;
  out["weights"] = CArray<double>(
      static_cast<py::ssize_t>(result.weights.size()), result.weights.data());
  out["history"] = py::cast(result.history);
  out["n_iter"] = result.iterations;
  out["best_start"] = result.best_start;
  out["mse"] = result.mse;
  out["loss"] = result.loss;
  out["validation_mse"] = result.validation_mse;
  out["alpha"] = result.alpha;
  out["effective_parameters"] = result.effective_parameters;
  const std::vector<double>& covariance = result.uncertainty.covariance;
  if (covariance.empty()) {
    out["covariance"] = py::none();
  } else {
    const auto p = static_cast<py::ssize_t>(result.weights.size());
    CArray<double> matrix({p, p});
    std::copy(covariance.begin(), covariance.end(), matrix.mutable_data());
    out["covariance"] = matrix;
  }
  out["noise_variance"] =
      PerOutput(result.uncertainty.noise_variance, num_outputs);
  out["n_outputs"] = num_outputs;
  out["linear_solver"] = LinearSolverName(result.linear_solver);
  out["reason"] = lm::StopReasonName(result.reason);
  out["message"] = result.message;
  return out;
}

// Trains without the lock (train(options, &result) returns a Status), with
// the callback and Ctrl-C bridged; raises what the callback or a source
// raised, or the refusal, and converts the result.
template <typename F>
py::dict Run(lm::TrainLMOptions options, py::object weights,
             py::object callback, std::exception_ptr* error, F&& train) {
  if (!weights.is_none()) {
    const auto w = Aligned(weights.cast<CArray<double>>());
    options.weights.assign(w.data(), w.data() + w.size());
  }
  options.callback = [callback, error](const lm::IterationRecord& r) {
    return CallCallback(callback, error, r);
  };
  // Ctrl-C is seen between blocks of work, not only between iterations.
  options.interrupt = [error] {
    return !CallPython(error, [] { return true; });
  };
  lm::TrainLMResult result;
  Status status;
  try {
    WithoutInterpreterLock([&] { status = train(options, &result); });
  } catch (const PythonFailed&) {
    if (!*error) throw std::runtime_error("the interpreter is shutting down");
  }
  if (*error) std::rethrow_exception(*error);
  ThrowIfFailed(status);
  return ResultDict(result, options.num_outputs);
}

// inputs and targets hold whole samples of `num_inputs` and `num_outputs`
// values, as many of each; returns the sample count.
size_t CheckSampleSizes(const lm::TrainLMOptions& options,
                        const CArray<double>& inputs,
                        const CArray<double>& targets) {
  const size_t m = options.num_outputs;
  const auto values = static_cast<size_t>(targets.size());
  if (options.layers.empty() || m == 0 || values % m != 0 ||
      static_cast<size_t>(inputs.size()) != options.layers[0] * (values / m)) {
    throw std::invalid_argument("inputs and targets disagree in size");
  }
  return values / m;
}

py::dict Train(const lm::TrainLMOptions& options, CArray<double> inputs,
               CArray<double> targets, py::object validation_inputs,
               py::object validation_targets, py::object weights,
               py::object callback, py::object sample_weights,
               std::optional<lm::Scaling> scaling) {
  inputs = Aligned(std::move(inputs));
  targets = Aligned(std::move(targets));
  lm::LocalSamples samples;
  samples.inputs = inputs.data();
  samples.targets = targets.data();
  samples.num_samples = CheckSampleSizes(options, inputs, targets);
  CArray<double> held_weights;  // held for the call
  if (!sample_weights.is_none()) {
    held_weights = Aligned(sample_weights.cast<CArray<double>>());
    if (static_cast<size_t>(held_weights.size()) != samples.num_samples) {
      throw std::invalid_argument(
          "sample weights and targets disagree in size");
    }
    samples.sample_weights = held_weights.data();
  }
  // Held by these handles for the call.
  CArray<double> held_inputs;
  CArray<double> held_targets;
  if (!validation_targets.is_none()) {
    held_inputs = Aligned(validation_inputs.cast<CArray<double>>());
    held_targets = Aligned(validation_targets.cast<CArray<double>>());
    samples.num_validation =
        CheckSampleSizes(options, held_inputs, held_targets);
    samples.validation_inputs = held_inputs.data();
    samples.validation_targets = held_targets.data();
  }
  if (scaling) samples.scaling = &*scaling;
  std::exception_ptr error;
  return Run(options, std::move(weights), std::move(callback), &error,
             [&](const lm::TrainLMOptions& o, lm::TrainLMResult* r) {
               return lm::TrainLM(o, samples, r);
             });
}

// Training on samples elsewhere (PythonSource), under a scaling computed
// from all training samples (standard_scaling).
py::dict TrainExternal(const lm::TrainLMOptions& options, py::object training,
                       double num_samples, py::object validation,
                       size_t num_validation, const lm::Scaling& scaling,
                       py::object weights, py::object callback) {
  if (options.layers.empty()) {
    throw std::invalid_argument("the layer list is empty");
  }
  const size_t m = options.num_outputs;
  const size_t p = ann::Layout(options.layers, m).num_parameters();
  std::exception_ptr error;
  PythonSource train_source(std::move(training), p, m, &error);
  std::unique_ptr<PythonSource> held_out;
  lm::ExternalSamples samples;
  samples.training = &train_source;
  samples.num_samples = num_samples;
  samples.scaling = scaling;
  if (!validation.is_none()) {
    held_out =
        std::make_unique<PythonSource>(std::move(validation), p, m, &error);
    samples.validation = held_out.get();
    samples.num_validation = num_validation;
  }
  return Run(options, std::move(weights), std::move(callback), &error,
             [&](const lm::TrainLMOptions& o, lm::TrainLMResult* r) {
               return lm::TrainLM(o, samples, r);
             });
}

lm::Scaling StandardScaling(const std::vector<double>& means,
                            const std::vector<double>& deviations,
                            const std::vector<double>& target_means,
                            const std::vector<double>& target_deviations) {
  if (means.size() != deviations.size() || target_means.empty() ||
      target_means.size() != target_deviations.size()) {
    throw std::invalid_argument("means and deviations disagree in size");
  }
  return lm::StandardScaling(means, deviations, target_means,
                             target_deviations);
}

CArray<double> VectorArray(const Eigen::VectorXd& v) {
  return CArray<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// `head` (the arrays of an answer), then the summary: cost, sum of
// squares, count, and the first two per output.
template <typename Sums>
py::tuple WithSummary(const Sums& sums, py::list head) {
  head.append(sums.cost);
  head.append(sums.sum_squares);
  head.append(sums.count);
  head.append(VectorArray(sums.output_cost));
  head.append(VectorArray(sums.output_squares));
  return py::tuple(head);
}

// JᵀJ with both triangles: the sums travel as plain symmetric arrays.
py::tuple EquationsTuple(const lm::NormalEquations& equations) {
  const auto p = static_cast<py::ssize_t>(equations.jtr.size());
  CArray<double> jtj({p, p});
  Eigen::Map<Eigen::MatrixXd>(jtj.mutable_data(), p, p) =
      equations.jtj.selfadjointView<Eigen::Lower>();
  py::list head;
  head.append(jtj);
  head.append(VectorArray(equations.jtr));
  return WithSummary(equations, head);
}

// One of the answers of PartitionEquations from a source, computed
// without the interpreter lock; the answer is built with it.
struct PartitionAnswer {
  lm::NormalEquations equations;
  lm::CostSummary summary;
  std::vector<double> product;

  py::tuple Tuple(const std::string& what) const {
    if (what == "equations") return EquationsTuple(equations);
    if (what == "gradient") {
      py::list head;
      head.append(VectorArray(equations.diagonal));
      head.append(VectorArray(equations.jtr));
      return WithSummary(equations, head);
    }
    if (what == "product") {
      return py::make_tuple(CArray<double>(
          static_cast<py::ssize_t>(product.size()), product.data()));
    }
    return WithSummary(summary, py::list());
  }
};

PartitionAnswer PartitionSums(lm::LocalNormalEquationSource* source,
                              const double* weights, const std::string& what,
                              const CArray<double>& vector) {
  PartitionAnswer answer;
  if (what == "equations") {
    source->Evaluate(weights, &answer.equations);
  } else if (what == "gradient") {
    source->EvaluateGradient(weights, &answer.equations);
  } else if (what == "product") {
    answer.product.resize(source->num_parameters());
    source->Product(weights, vector.data(), answer.product.data());
  } else {
    answer.summary = source->Cost(weights);
  }
  return answer;
}

// What a cluster's worker adds to the sums for one partition, under a
// scaling (whose target maps give the outputs): `what` is "equations"
// (JᵀJ, Jᵀr and the summary: cost, sum of squares, count, and those two
// per output), "cost" (the summary), "gradient" (JᵀJ's diagonal instead of
// JᵀJ) or "product" (JᵀJ·vector, as a 1-tuple).
py::tuple PartitionEquations(
    const std::vector<size_t>& layers, CArray<double> weights,
    CArray<double> inputs, CArray<double> targets, const lm::Scaling& scaling,
    const std::string& loss, double loss_scale, const std::string& what,
    int threads, py::object sample_weights, py::object vector,
    std::optional<std::vector<double>> output_weights) {
  if (layers.empty() || layers[0] == 0 ||
      scaling.input_scale.size() != layers[0] ||
      scaling.input_offset.size() != layers[0] ||
      scaling.target_scale.empty() ||
      scaling.target_offset.size() != scaling.target_scale.size()) {
    throw std::invalid_argument("the scaling must cover every input");
  }
  if (threads < 1 || threads > parallel::kMaxThreads) {
    throw std::invalid_argument("threads out of range");
  }
  weights = Aligned(std::move(weights));
  inputs = Aligned(std::move(inputs));
  targets = Aligned(std::move(targets));
  const size_t m = scaling.num_outputs();
  const lm::ScaledNet net(layers, m);
  const size_t n = static_cast<size_t>(targets.size()) / m;
  if (static_cast<size_t>(weights.size()) != net.num_parameters() ||
      static_cast<size_t>(targets.size()) != n * m ||
      static_cast<size_t>(inputs.size()) != n * layers[0]) {
    throw std::invalid_argument("weights, inputs and targets disagree in size");
  }
  CArray<double> held_weights;  // held for the call
  if (!sample_weights.is_none()) {
    held_weights = Aligned(sample_weights.cast<CArray<double>>());
    if (static_cast<size_t>(held_weights.size()) != n) {
      throw std::invalid_argument(
          "sample weights and targets disagree in size");
    }
  }
  if (output_weights && output_weights->size() != m) {
    throw std::invalid_argument("one output weight per output");
  }
  const auto p = static_cast<py::ssize_t>(net.num_parameters());
  CArray<double> v;
  if (what == "product") {
    v = Aligned(vector.cast<CArray<double>>());
    if (v.size() != p) throw std::invalid_argument("vector has the wrong size");
  }
  const auto function = lm::MakeLoss(LossByName(loss), loss_scale);
  PartitionAnswer answer;
  WithoutInterpreterLock([&] {
    parallel::ThreadPool pool(threads);
    lm::LocalNormalEquationSource source(&net, inputs.data(), targets.data(), n,
                                         &scaling, function.get(), &pool);
    if (!sample_weights.is_none()) {
      source.set_sample_weights(held_weights.data());
    }
    if (output_weights) source.set_output_weights(*output_weights);
    answer = PartitionSums(&source, weights.data(), what, v);
  });
  return answer.Tuple(what);
}

// Outputs sample after sample: (n,) for one output, (n, m) for several.
template <typename T>
CArray<T> OutputArray(size_t num_samples, size_t num_outputs) {
  const auto n = static_cast<py::ssize_t>(num_samples);
  if (num_outputs == 1) return CArray<T>(n);
  return CArray<T>({n, static_cast<py::ssize_t>(num_outputs)});
}

template <typename T, typename S>
py::array PredictAs(const std::vector<size_t>& layers, size_t num_outputs,
                    const CArray<T>& weights, const CArray<S>& inputs,
                    int threads) {
  ann::Predictor<T> predictor(layers, weights.data(), num_outputs);
  if (static_cast<size_t>(weights.size()) != predictor.num_parameters()) {
    throw std::invalid_argument(
        "weights has " + std::to_string(weights.size()) +
        " values, the network has " +
        std::to_string(predictor.num_parameters()) + " parameters");
  }
  const size_t n = layers[0];
  const size_t num_samples = static_cast<size_t>(inputs.size()) / n;
  if (num_samples * n != static_cast<size_t>(inputs.size())) {
    throw std::invalid_argument("inputs do not hold whole samples");
  }
  CArray<T> out = OutputArray<T>(num_samples, num_outputs);
  T* target = out.mutable_data();
  const S* source = inputs.data();
  size_t bad = 0;
  bool finite = true;
  WithoutInterpreterLock([&] {
    finite = AllFinite(source, num_samples * n, &bad);
    if (!finite) return;
    parallel::ThreadPool pool(threads);
    predictor.Predict(source, num_samples, target, &pool);
  });
  if (!finite) {
    throw std::invalid_argument("inputs contain NaN or infinity (sample " +
                                std::to_string(bad / n) + ", input " +
                                std::to_string(bad % n) + ")");
  }
  return std::move(out);
}

py::array Predict(const std::vector<size_t>& layers, const py::array& weights,
                  const py::array& inputs, int threads, size_t num_outputs) {
  if (layers.empty() || layers[0] == 0 || num_outputs == 0) {
    throw std::invalid_argument(
        "The network needs at least one input and one output");
  }
  if (threads < 1 || threads > parallel::kMaxThreads) {
    throw std::invalid_argument("threads out of range");
  }
  // The weights' precision is the network's; inputs of the other precision
  // are converted block by block.
  const auto with_weights = [&](const auto& w) -> py::array {
    if (py::isinstance<CArray<float>>(inputs)) {
      return PredictAs(layers, num_outputs, w,
                       Aligned(inputs.cast<CArray<float>>()), threads);
    }
    return PredictAs(layers, num_outputs, w,
                     Aligned(inputs.cast<CArray<double>>()), threads);
  };
  if (py::isinstance<CArray<float>>(weights)) {
    return with_weights(Aligned(weights.cast<CArray<float>>()));
  }
  return with_weights(Aligned(weights.cast<CArray<double>>()));
}

// The part of each prediction's variance due to the weights' uncertainty.
CArray<double> PredictVariance(const std::vector<size_t>& layers,
                               CArray<double> weights, CArray<double> inputs,
                               CArray<double> covariance, int threads,
                               size_t num_outputs) {
  if (layers.empty() || layers[0] == 0 || num_outputs == 0 || threads < 1 ||
      threads > parallel::kMaxThreads) {
    throw std::invalid_argument("bad layers, outputs or threads");
  }
  weights = Aligned(std::move(weights));
  inputs = Aligned(std::move(inputs));
  covariance = Aligned(std::move(covariance));
  ann::VariancePredictor predictor(layers, num_outputs, weights.data(),
                                   covariance.data());
  const auto p = static_cast<size_t>(predictor.num_parameters());
  const size_t n = static_cast<size_t>(inputs.size()) / layers[0];
  if (static_cast<size_t>(weights.size()) != p ||
      static_cast<size_t>(covariance.size()) != p * p ||
      n * layers[0] != static_cast<size_t>(inputs.size())) {
    throw std::invalid_argument("weights, covariance and inputs disagree");
  }
  CArray<double> out = OutputArray<double>(n, num_outputs);
  double* target = out.mutable_data();
  WithoutInterpreterLock([&] {
    parallel::ThreadPool pool(threads);
    predictor.Predict(inputs.data(), n, target, &pool);
  });
  return out;
}

std::string Repr(const lm::IterationRecord& r) {
  return "IterationRecord(iteration=" + std::to_string(r.iteration) +
         ", start=" + std::to_string(r.start) +
         ", mse=" + py::repr(py::float_(r.mse)).cast<std::string>() +
         ", damping=" + py::repr(py::float_(r.damping)).cast<std::string>() +
         ", seconds=" + py::repr(py::float_(r.seconds)).cast<std::string>() +
         ")";
}

void BindIterationRecord(py::module_& m) {
  using lm::IterationRecord;
  py::class_<IterationRecord>(m, "IterationRecord",
                              "One iteration (or pass) of a training run.")
      .def_readonly("iteration", &IterationRecord::iteration,
                    "0 for the start, then one per step or per pass")
      .def_readonly("start", &IterationRecord::start,
                    "which of the n_init starts")
      .def_readonly("mse", &IterationRecord::mse,
                    "mean squared error over all samples, targets' units")
      .def_readonly("loss", &IterationRecord::loss,
                    "the objective: half the mean loss")
      .def_readonly("damping", &IterationRecord::damping,
                    "Levenberg-Marquardt damping after the step")
      .def_readonly("gradient_norm", &IterationRecord::gradient_norm)
      .def_readonly("step_norm", &IterationRecord::step_norm)
      .def_readonly("rejections", &IterationRecord::rejections,
                    "trial steps rejected on the way")
      .def_readonly("seconds", &IterationRecord::seconds,
                    "seconds since training began")
      .def_readonly("validation_mse", &IterationRecord::validation_mse,
                    "mean squared error on the validation samples (NaN "
                    "without them)")
      .def("__repr__", &Repr);
}

void BindOptions(py::module_& m) {
  using O = lm::TrainLMOptions;
  py::class_<O>(m, "TrainOptions",
                "The trainer's settings (kelvane::lm::TrainLMOptions); the "
                "initial weights and the callback travel apart.")
      .def(py::init<>())
      .def_readwrite("layers", &O::layers)
      .def_readwrite("num_outputs", &O::num_outputs)
      .def_readwrite("seed", &O::seed)
      .def_readwrite("num_starts", &O::num_starts)
      .def_readwrite("screen_iterations", &O::screen_iterations)
      .def_readwrite("max_iterations", &O::max_iterations)
      .def_readwrite("batch_size", &O::batch_size)
      .def_readwrite("polish", &O::polish)
      .def_readwrite("num_threads", &O::num_threads)
      .def_property(
          "loss", [](const O& o) { return lm::LossName(o.loss); },
          [](O& o, const std::string& name) { o.loss = LossByName(name); })
      .def_readwrite("loss_scale", &O::loss_scale)
      .def_readwrite("tolerance", &O::tolerance)
      .def_readwrite("tolerance_window", &O::tolerance_window)
      .def_readwrite("relative_tolerance", &O::relative_tolerance)
      .def_readwrite("alpha", &O::alpha)
      .def_readwrite("auto_alpha", &O::auto_alpha)
      .def_readwrite("gradient_tolerance", &O::gradient_tolerance)
      .def_readwrite("time_limit", &O::time_limit)
      .def_readwrite("marquardt_scaling", &O::marquardt_scaling)
      .def_property(
          "linear_solver",
          [](const O& o) { return LinearSolverName(o.linear_solver); },
          [](O& o, const std::string& name) {
            o.linear_solver = LinearSolverByName(name);
          });
}

void BindScaling(py::module_& m) {
  using S = lm::Scaling;
  py::class_<S>(m, "Scaling",
                "Affine maps of inputs and targets into training units.")
      .def_readonly("input_scale", &S::input_scale)
      .def_readonly("input_offset", &S::input_offset)
      .def_readonly("target_scale", &S::target_scale)
      .def_readonly("target_offset", &S::target_offset)
      .def_readonly("input_mean", &S::input_mean)
      .def(py::pickle(
          [](const S& s) {
            return py::make_tuple(s.input_scale, s.input_offset, s.target_scale,
                                  s.target_offset, s.input_mean);
          },
          [](const py::tuple& t) {
            return S{t[0].cast<std::vector<double>>(),
                     t[1].cast<std::vector<double>>(),
                     t[2].cast<std::vector<double>>(),
                     t[3].cast<std::vector<double>>(),
                     t[4].cast<std::vector<double>>()};
          }));
}

py::tuple Names(const char* (*name)(lm::Loss)) {
  py::list out;
  for (const lm::Loss loss : lm::kLosses) out.append(name(loss));
  return py::tuple(out);
}

py::tuple ReasonNames() {
  py::list out;
  for (const lm::StopReason reason : lm::kStopReasons) {
    out.append(lm::StopReasonName(reason));
  }
  return py::tuple(out);
}

void BindFunctions(py::module_& m) {
  m.def("train", &Train, py::arg("options"), py::arg("inputs"),
        py::arg("targets"), py::arg("validation_inputs") = py::none(),
        py::arg("validation_targets") = py::none(),
        py::arg("weights") = py::none(), py::arg("callback") = py::none(),
        py::arg("sample_weights") = py::none(),
        py::arg("scaling") = py::none());
  m.def("train_external", &TrainExternal, py::arg("options"),
        py::arg("training"), py::arg("num_samples"), py::arg("validation"),
        py::arg("num_validation"), py::arg("scaling"),
        py::arg("weights") = py::none(), py::arg("callback") = py::none());
  m.def("standard_scaling", &StandardScaling, py::arg("means"),
        py::arg("deviations"), py::arg("target_means"),
        py::arg("target_deviations"));
  m.def("partition_equations", &PartitionEquations, py::arg("layers"),
        py::arg("weights"), py::arg("inputs"), py::arg("targets"),
        py::arg("scaling"), py::arg("loss"), py::arg("loss_scale"),
        py::arg("what"), py::arg("threads"),
        py::arg("sample_weights") = py::none(), py::arg("vector") = py::none(),
        py::arg("output_weights") = py::none());
  m.def("predict", &Predict, py::arg("layers"), py::arg("weights"),
        py::arg("inputs"), py::arg("threads"), py::arg("num_outputs") = 1);
  m.def(
      "step_cost",
      [](double num_samples, size_t num_parameters, int threads) {
        const lm::StepCost cost = lm::PredictStepCost(
            num_samples, num_parameters, threads, AvailableMemory());
        return py::make_tuple(LinearSolverName(cost.solver), cost.seconds);
      },
      py::arg("num_samples"), py::arg("num_parameters"), py::arg("threads"),
      "(linear solver, predicted seconds per step) for a fit of this size");
  m.def("predict_variance", &PredictVariance, py::arg("layers"),
        py::arg("weights"), py::arg("inputs"), py::arg("covariance"),
        py::arg("threads"), py::arg("num_outputs") = 1);
}

}  // namespace
}  // namespace python
}  // namespace kelvane

PYBIND11_MODULE(_core, m) {
  namespace kp = kelvane::python;
  // The kernels' instruction-set level is chosen once, here: an old
  // processor or a misspelt KELVANE_SIMD fails the import.
  kelvane::simd::Active();
  m.doc() = "Native core of kelvane: the fast trainer and prediction path.";
  kp::BindIterationRecord(m);
  kp::BindOptions(m);
  kp::BindScaling(m);
  kp::BindFunctions(m);
  kp::BindBuildConfig(m);
  m.attr("LOSSES") = kp::Names(&kelvane::lm::LossName);
  m.attr("STOP_REASONS") = kp::ReasonNames();
  m.attr("max_threads") = kelvane::parallel::kMaxThreads;
}

// The extension kelvane._core: thin bindings of the fast trainer and the
// fast prediction path. Arrays arrive converted (float64 or float32,
// C-contiguous) from the Python layer, which also names the arguments in
// its errors; here they are viewed in place, the lock is released for the
// work and failures become Python exceptions.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ann/network.h"
#include "common/all_finite.h"
#include "ann/normalize_function.h"
#include "ann/predictor.h"
#include "ann/train_ceres.h"
#include "lm/local_normal_equation_source.h"
#include "lm/train_lm.h"
#include "parallel/cancellation.h"
#include "parallel/thread_pool.h"
#include "python/interpreter_lock.h"

namespace py = pybind11;

namespace kelvane {
namespace python {
namespace {

template <typename T>
using CArray = py::array_t<T, py::array::c_style>;

// Arrays that arrive through a serialisation (a cluster's messages, a
// buffer with an offset) may sit at addresses no T may have; those are
// copied, the others viewed.
template <typename T>
CArray<T> Aligned(CArray<T> array) {
  if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(T) == 0) {
    return array;
  }
  CArray<T> copy(std::vector<py::ssize_t>(array.shape(),
                                          array.shape() + array.ndim()));
  std::memcpy(copy.mutable_data(), array.data(),
              static_cast<size_t>(array.size()) * sizeof(T));
  return copy;
}

lm::Loss LossByName(const std::string& name) {
  if (name == "squared_error") return lm::Loss::kSquaredError;
  if (name == "huber") return lm::Loss::kHuber;
  if (name == "soft_l1") return lm::Loss::kSoftL1;
  if (name == "cauchy") return lm::Loss::kCauchy;
  if (name == "arctan") return lm::Loss::kArctan;
  if (name == "tukey") return lm::Loss::kTukey;
  throw std::invalid_argument(
      "loss must be one of 'squared_error', 'huber', 'soft_l1', 'cauchy', "
      "'arctan', 'tukey', got '" + name + "'");
}

// Runs on the calling thread, without the lock, once per record: calls the
// Python callable (if any); a truthy answer stops training (see CallPython
// for exceptions and signals).
class CallbackBridge {
 public:
  CallbackBridge(py::object callback, std::exception_ptr* error)
      : callback_(std::move(callback)), error_(error) {}

  bool operator()(const lm::IterationRecord& record) const {
    return CallPython(error_, [&] {
      return callback_.is_none() || !py::bool_(callback_(record));
    });
  }

 private:
  py::object callback_;
  std::exception_ptr* error_;
};

// Settings both trainers' bindings share.
lm::TrainLMOptions Settings(std::vector<size_t> layers, py::object weights,
                            uint64_t seed, size_t n_init, size_t max_iter,
                            int threads, const std::string& loss,
                            double loss_scale, double tol, double time_limit,
                            bool marquardt, double alpha,
                            size_t n_iter_no_change, bool relative_tol) {
  lm::TrainLMOptions options;
  options.layers = std::move(layers);
  if (!weights.is_none()) {
    const auto w = Aligned(weights.cast<CArray<double>>());
    options.weights.assign(w.data(), w.data() + w.size());
  }
  options.seed = seed;
  options.num_starts = n_init;
  options.max_iterations = max_iter;
  options.num_threads = threads;
  options.loss = LossByName(loss);
  options.loss_scale = loss_scale;
  options.tolerance = tol;
  options.time_limit = time_limit;
  options.marquardt_scaling = marquardt;
  options.alpha = alpha;
  options.tolerance_window = n_iter_no_change;
  options.relative_tolerance = relative_tol;
  return options;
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

// Thrown through the native frames when Python code called from them
// failed; the Python exception waits in the caller's exception_ptr.
struct PythonFailed {};

// Trains without the lock (train(options, &result) returns a Status), with
// the callback bridged; raises what the callback or a source raised, or the
// refusal, and converts the result.
template <typename F>
py::dict Run(lm::TrainLMOptions* options, py::object callback,
             std::exception_ptr* error, F&& train) {
  options->callback = CallbackBridge(std::move(callback), error);
  // Ctrl-C is seen between blocks of work, not only between iterations.
  options->interrupt = [error] {
    return !CallPython(error, [] { return true; });
  };
  lm::TrainLMResult result;
  Status status;
  try {
    WithoutInterpreterLock([&] { status = train(*options, &result); });
  } catch (const PythonFailed&) {
    if (!*error) throw std::runtime_error("the interpreter is shutting down");
  }
  if (*error) std::rethrow_exception(*error);
  ThrowIfFailed(status);

  py::dict out;
  out["weights"] = CArray<double>(static_cast<py::ssize_t>(result.weights.size()),
                                  result.weights.data());
  out["history"] = py::cast(result.history);
  out["n_iter"] = result.iterations;
  out["best_start"] = result.best_start;
  out["mse"] = result.mse;
  out["loss"] = result.loss;
  out["validation_mse"] = result.validation_mse;
  out["reason"] = lm::StopReasonName(result.reason);
  out["message"] = result.message;
  return out;
}

py::dict Train(std::vector<size_t> layers, CArray<double> inputs,
               CArray<double> targets, py::object weights,
               uint64_t seed, size_t n_init, size_t max_iter,
               size_t batch_size, int threads, const std::string& loss,
               double loss_scale, double tol, double time_limit,
               py::object callback, bool marquardt, double alpha,
               size_t n_iter_no_change, bool relative_tol,
               py::object validation_inputs,
               py::object validation_targets) {
  lm::TrainLMOptions options =
      Settings(std::move(layers), std::move(weights), seed, n_init, max_iter,
               threads, loss, loss_scale, tol, time_limit, marquardt, alpha,
               n_iter_no_change, relative_tol);
  inputs = Aligned(std::move(inputs));
  targets = Aligned(std::move(targets));
  options.num_samples = static_cast<size_t>(targets.size());
  if (!options.layers.empty() &&
      static_cast<size_t>(inputs.size()) !=
          options.layers[0] * options.num_samples) {
    throw std::invalid_argument("inputs and targets disagree in size");
  }
  options.inputs = inputs.data();
  options.targets = targets.data();
  options.batch_size = batch_size;
  // Held by these handles for the call.
  CArray<double> held_inputs;
  CArray<double> held_targets;
  if (!validation_targets.is_none()) {
    held_inputs = Aligned(validation_inputs.cast<CArray<double>>());
    held_targets = Aligned(validation_targets.cast<CArray<double>>());
    options.num_validation = static_cast<size_t>(held_targets.size());
    if (!options.layers.empty() &&
        static_cast<size_t>(held_inputs.size()) !=
            options.layers[0] * options.num_validation) {
      throw std::invalid_argument(
          "validation inputs and targets disagree in size");
    }
    options.validation_inputs = held_inputs.data();
    options.validation_targets = held_targets.data();
  }
  std::exception_ptr error;
  return Run(&options, std::move(callback), &error,
             [](const lm::TrainLMOptions& o, lm::TrainLMResult* r) {
               return lm::TrainLM(o, r);
             });
}

// Normal equations answered by a Python object (a cluster's map-reduce):
// evaluate(weights) -> (JᵀJ as a symmetric P x P array, Jᵀr, cost,
// sum_squares, count); cost(weights) -> (cost, sum_squares, count). Either
// may answer None instead: the time limit ran out mid-way. Called from
// native training without the lock.
class PythonSource : public lm::NormalEquationSource {
 public:
  PythonSource(py::object source, size_t num_parameters,
               std::exception_ptr* error)
      : source_(std::move(source)), p_(num_parameters), error_(error) {}

  size_t num_parameters() const override { return p_; }

  void Evaluate(const double* weights, lm::NormalEquations* out) override {
    Call([&] {
      const py::object answer = source_.attr("evaluate")(Weights(weights));
      if (answer.is_none()) return false;
      const auto t = answer.cast<py::tuple>();
      const auto jtj = Aligned(t[0].cast<CArray<double>>());
      const auto jtr = Aligned(t[1].cast<CArray<double>>());
      const auto p = static_cast<py::ssize_t>(p_);
      if (jtj.ndim() != 2 || jtj.shape(0) != p || jtj.shape(1) != p ||
          jtr.size() != p) {
        throw std::invalid_argument(
            "a normal-equation source answered with the wrong shapes");
      }
      // Symmetric: the row-major data read column-major is the same matrix.
      out->jtj = Eigen::Map<const Eigen::MatrixXd>(jtj.data(), p, p);
      out->jtr = Eigen::Map<const Eigen::VectorXd>(jtr.data(), p);
      out->cost = t[2].cast<double>();
      out->sum_squares = t[3].cast<double>();
      out->count = t[4].cast<size_t>();
      return true;
    });
  }

  lm::CostSummary Cost(const double* weights) override {
    lm::CostSummary summary;
    Call([&] {
      const py::object answer = source_.attr("cost")(Weights(weights));
      if (answer.is_none()) return false;
      const auto t = answer.cast<py::tuple>();
      summary.cost = t[0].cast<double>();
      summary.sum_squares = t[1].cast<double>();
      summary.count = t[2].cast<size_t>();
      return true;
    });
    return summary;
  }

 private:
  CArray<double> Weights(const double* weights) const {
    return CArray<double>(static_cast<py::ssize_t>(p_), weights);
  }
  // body() answers false when the source gave up for the time limit.
  template <typename F>
  void Call(F&& body) {
    bool answered = false;
    if (!CallPython(error_, [&] {
          answered = body();
          return true;
        })) {
      throw PythonFailed{};
    }
    if (!answered) throw parallel::Cancelled{};
  }

  py::object source_;
  size_t p_;
  std::exception_ptr* error_;
};

// Training on samples elsewhere, under a scaling computed from all training
// samples (standard_scaling).
py::dict TrainExternal(std::vector<size_t> layers, py::object training,
                       size_t num_samples, py::object validation,
                       size_t num_validation,
                       std::vector<double> input_scale,
                       std::vector<double> input_offset, double target_scale,
                       double target_offset, std::vector<double> input_mean,
                       py::object weights,
                       uint64_t seed, size_t n_init, size_t max_iter,
                       const std::string& loss, double loss_scale, double tol,
                       double time_limit, py::object callback, double alpha,
                       size_t n_iter_no_change, bool relative_tol) {
  lm::TrainLMOptions options =
      Settings(std::move(layers), std::move(weights), seed, n_init, max_iter,
               1, loss, loss_scale, tol, time_limit, false, alpha,
               n_iter_no_change, relative_tol);
  lm::ExternalSamples samples;
  samples.scaling = {std::move(input_scale), std::move(input_offset),
                     target_scale, target_offset, std::move(input_mean)};
  samples.num_samples = num_samples;
  std::exception_ptr error;
  const size_t p =
      options.layers.empty() ? 0 : ann::Network<double, ann::VectorTanh>(
                                       options.layers).num_parameters();
  PythonSource train_source(std::move(training), p, &error);
  samples.training = &train_source;
  std::unique_ptr<PythonSource> held_out;
  if (!validation.is_none()) {
    held_out = std::make_unique<PythonSource>(std::move(validation), p, &error);
    samples.validation = held_out.get();
    samples.num_validation = num_validation;
  }
  return Run(&options, std::move(callback), &error,
             [&](const lm::TrainLMOptions& o, lm::TrainLMResult* r) {
               return lm::TrainLM(o, samples, r);
             });
}

// The maps of standardisation from the means and sample standard
// deviations of the inputs and of the targets: (input scales, input
// offsets, target scale, target offset, input means).
py::tuple StandardScaling(const std::vector<double>& means,
                          const std::vector<double>& deviations,
                          double target_mean, double target_deviation) {
  if (means.size() != deviations.size()) {
    throw std::invalid_argument("means and deviations disagree in size");
  }
  const lm::Scaling s =
      lm::StandardScaling(means, deviations, target_mean, target_deviation);
  return py::make_tuple(s.input_scale, s.input_offset, s.target_scale,
                        s.target_offset, s.input_mean);
}

// The normal equations (or, without the Jacobian, the cost alone) of the
// samples of one partition, under a scaling: what a cluster's worker adds
// to the sums.
py::tuple PartitionEquations(const std::vector<size_t>& layers,
                             CArray<double> weights, CArray<double> inputs,
                             CArray<double> targets,
                             const std::vector<double>& input_scale,
                             const std::vector<double>& input_offset,
                             double target_scale, double target_offset,
                             const std::string& loss, double loss_scale,
                             bool jacobian, int threads) {
  if (layers.empty() || layers[0] == 0 || input_scale.size() != layers[0] ||
      input_offset.size() != layers[0]) {
    throw std::invalid_argument("the scaling must cover every input");
  }
  if (threads < 1 || threads > ann::kMaxThreads) {
    throw std::invalid_argument("threads out of range");
  }
  weights = Aligned(std::move(weights));
  inputs = Aligned(std::move(inputs));
  targets = Aligned(std::move(targets));
  const lm::LocalNormalEquationSource::Net net(layers);
  const size_t n = static_cast<size_t>(targets.size());
  if (static_cast<size_t>(weights.size()) != net.num_parameters() ||
      static_cast<size_t>(inputs.size()) != n * layers[0]) {
    throw std::invalid_argument("weights, inputs and targets disagree in size");
  }
  lm::Scaling scaling{input_scale, input_offset, target_scale, target_offset,
                      {}};
  const auto function = lm::MakeLoss(LossByName(loss), loss_scale);
  lm::NormalEquations equations;
  lm::CostSummary summary;
  WithoutInterpreterLock([&] {
    parallel::ThreadPool pool(threads);
    lm::LocalNormalEquationSource source(&net, inputs.data(), targets.data(),
                                         n, &scaling, function.get(), &pool);
    if (jacobian) {
      source.Evaluate(weights.data(), &equations);
    } else {
      summary = source.Cost(weights.data());
    }
  });
  if (!jacobian) return py::make_tuple(summary.cost, summary.sum_squares, summary.count);
  const auto p = static_cast<py::ssize_t>(net.num_parameters());
  // Both triangles: the sums travel as plain symmetric arrays.
  CArray<double> jtj({p, p});
  Eigen::Map<Eigen::MatrixXd>(jtj.mutable_data(), p, p) =
      equations.jtj.selfadjointView<Eigen::Lower>();
  CArray<double> jtr(p, equations.jtr.data());
  return py::make_tuple(jtj, jtr, equations.cost, equations.sum_squares,
                        equations.count);
}

template <typename T, typename S>
py::array PredictAs(const std::vector<size_t>& layers, const CArray<T>& weights,
                    const CArray<S>& inputs, int threads) {
  ann::Predictor<T> predictor(layers, weights.data());
  if (static_cast<size_t>(weights.size()) != predictor.num_parameters()) {
    throw std::invalid_argument(
        "weights has " + std::to_string(weights.size()) +
        " values, the network has " +
        std::to_string(predictor.num_parameters()) + " parameters");
  }
  const size_t n = layers[0];
  const size_t num_samples = n == 0 ? 0 : static_cast<size_t>(inputs.size()) / n;
  if (num_samples * n != static_cast<size_t>(inputs.size())) {
    throw std::invalid_argument("inputs do not hold whole samples");
  }
  CArray<T> out(static_cast<py::ssize_t>(num_samples));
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
    throw std::invalid_argument(
        "inputs contain NaN or infinity (sample " + std::to_string(bad / n) +
        ", input " + std::to_string(bad % n) + ")");
  }
  return std::move(out);
}

py::array Predict(const std::vector<size_t>& layers, const py::array& weights,
                  const py::array& inputs, int threads) {
  if (layers.empty() || layers[0] == 0) {
    throw std::invalid_argument("The network needs at least one input");
  }
  if (threads < 1 || threads > ann::kMaxThreads) {
    throw std::invalid_argument("threads must be between 1 and " +
                                std::to_string(ann::kMaxThreads) + ", got " +
                                std::to_string(threads));
  }
  // The weights' precision is the network's; inputs of the other precision
  // are converted block by block.
  const auto with_weights = [&](const auto& w) -> py::array {
    if (py::isinstance<CArray<float>>(inputs)) {
      return PredictAs(layers, w, Aligned(inputs.cast<CArray<float>>()),
                       threads);
    }
    return PredictAs(layers, w, Aligned(inputs.cast<CArray<double>>()),
                     threads);
  };
  if (py::isinstance<CArray<float>>(weights)) {
    return with_weights(Aligned(weights.cast<CArray<float>>()));
  }
  return with_weights(Aligned(weights.cast<CArray<double>>()));
}

std::string Repr(const lm::IterationRecord& r) {
  return "IterationRecord(iteration=" + std::to_string(r.iteration) +
         ", start=" + std::to_string(r.start) +
         ", mse=" + py::repr(py::float_(r.mse)).cast<std::string>() +
         ", damping=" + py::repr(py::float_(r.damping)).cast<std::string>() +
         ", seconds=" + py::repr(py::float_(r.seconds)).cast<std::string>() +
         ")";
}

}  // namespace
}  // namespace python
}  // namespace kelvane

PYBIND11_MODULE(_core, m) {
  namespace kp = kelvane::python;
  using kelvane::lm::IterationRecord;
  m.doc() = "Native core of kelvane: the fast trainer and prediction path.";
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
      .def("__repr__", &kp::Repr);
  m.def("train", &kp::Train, py::arg("layers"), py::arg("inputs"),
        py::arg("targets"), py::arg("weights"), py::arg("seed"),
        py::arg("n_init"), py::arg("max_iter"), py::arg("batch_size"),
        py::arg("threads"), py::arg("loss"), py::arg("loss_scale"),
        py::arg("tol"), py::arg("time_limit"), py::arg("callback"),
        py::arg("marquardt") = false, py::arg("alpha") = 0.0,
        py::arg("n_iter_no_change") = 5, py::arg("relative_tol") = true,
        py::arg("validation_inputs") = py::none(),
        py::arg("validation_targets") = py::none());
  m.def("train_external", &kp::TrainExternal, py::arg("layers"),
        py::arg("training"), py::arg("num_samples"), py::arg("validation"),
        py::arg("num_validation"), py::arg("input_scale"),
        py::arg("input_offset"), py::arg("target_scale"),
        py::arg("target_offset"), py::arg("input_mean"), py::arg("weights"),
        py::arg("seed"),
        py::arg("n_init"), py::arg("max_iter"), py::arg("loss"),
        py::arg("loss_scale"), py::arg("tol"), py::arg("time_limit"),
        py::arg("callback"), py::arg("alpha"), py::arg("n_iter_no_change"),
        py::arg("relative_tol"));
  m.def("standard_scaling", &kp::StandardScaling, py::arg("means"),
        py::arg("deviations"), py::arg("target_mean"),
        py::arg("target_deviation"));
  m.def("partition_equations", &kp::PartitionEquations, py::arg("layers"),
        py::arg("weights"), py::arg("inputs"), py::arg("targets"),
        py::arg("input_scale"), py::arg("input_offset"),
        py::arg("target_scale"), py::arg("target_offset"), py::arg("loss"),
        py::arg("loss_scale"), py::arg("jacobian"), py::arg("threads"));
  m.def("predict", &kp::Predict, py::arg("layers"), py::arg("weights"),
        py::arg("inputs"), py::arg("threads"));
  m.attr("max_threads") = kelvane::ann::kMaxThreads;
}

// The extension kelvane._core: thin bindings of the fast trainer and the
// fast prediction path. Arrays arrive converted (float64 or float32,
// C-contiguous) from the Python layer, which also names the arguments in
// its errors; here they are viewed in place, the lock is released for the
// work and failures become Python exceptions.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ann/predictor.h"
#include "ann/train_ceres.h"
#include "lm/train_lm.h"
#include "parallel/thread_pool.h"
#include "python/interpreter_lock.h"

namespace py = pybind11;

namespace kelvane {
namespace python {
namespace {

template <typename T>
using CArray = py::array_t<T, py::array::c_style>;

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

const char* ReasonName(lm::StopReason reason) {
  switch (reason) {
    case lm::StopReason::kMaxIterations:
      return "max_iter";
    case lm::StopReason::kTimeLimit:
      return "time_limit";
    case lm::StopReason::kTolerance:
      return "tol";
    case lm::StopReason::kGradient:
      return "gradient";
    case lm::StopReason::kNoProgress:
      return "no_progress";
    case lm::StopReason::kCallback:
      return "callback";
    case lm::StopReason::kValidation:
      return "validation";
  }
  return "";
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

py::dict Train(std::vector<size_t> layers, const CArray<double>& inputs,
               const CArray<double>& targets, py::object weights,
               uint64_t seed, size_t n_init, size_t max_iter,
               size_t batch_size, int threads, const std::string& loss,
               double loss_scale, double tol, double time_limit,
               py::object callback, bool marquardt, double alpha,
               size_t n_iter_no_change, bool relative_tol,
               py::object validation_inputs,
               py::object validation_targets) {
  lm::TrainLMOptions options;
  options.layers = std::move(layers);
  options.num_samples = static_cast<size_t>(targets.size());
  if (!options.layers.empty() &&
      static_cast<size_t>(inputs.size()) !=
          options.layers[0] * options.num_samples) {
    throw std::invalid_argument("inputs and targets disagree in size");
  }
  options.inputs = inputs.data();
  options.targets = targets.data();
  if (!weights.is_none()) {
    const auto w = weights.cast<CArray<double>>();
    options.weights.assign(w.data(), w.data() + w.size());
  }
  options.seed = seed;
  options.num_starts = n_init;
  options.max_iterations = max_iter;
  options.batch_size = batch_size;
  options.num_threads = threads;
  options.loss = LossByName(loss);
  options.loss_scale = loss_scale;
  options.tolerance = tol;
  options.time_limit = time_limit;
  options.marquardt_scaling = marquardt;
  options.alpha = alpha;
  options.tolerance_window = n_iter_no_change;
  options.relative_tolerance = relative_tol;
  // Held by these handles for the call.
  CArray<double> held_inputs;
  CArray<double> held_targets;
  if (!validation_targets.is_none()) {
    held_inputs = validation_inputs.cast<CArray<double>>();
    held_targets = validation_targets.cast<CArray<double>>();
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
  std::exception_ptr callback_error;
  options.callback = CallbackBridge(callback, &callback_error);

  lm::TrainLMResult result;
  Status status;
  WithoutInterpreterLock([&] { status = lm::TrainLM(options, &result); });
  if (callback_error) std::rethrow_exception(callback_error);
  if (!status.ok()) throw std::invalid_argument(status.message());

  py::dict out;
  out["weights"] = CArray<double>(static_cast<py::ssize_t>(result.weights.size()),
                                  result.weights.data());
  out["history"] = py::cast(result.history);
  out["n_iter"] = result.iterations;
  out["best_start"] = result.best_start;
  out["mse"] = result.mse;
  out["loss"] = result.loss;
  out["validation_mse"] = result.validation_mse;
  out["reason"] = ReasonName(result.reason);
  out["message"] = result.message;
  return out;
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
  WithoutInterpreterLock([&] {
    parallel::ThreadPool pool(threads);
    predictor.Predict(source, num_samples, target, &pool);
  });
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
      return PredictAs(layers, w, inputs.cast<CArray<float>>(), threads);
    }
    return PredictAs(layers, w, inputs.cast<CArray<double>>(), threads);
  };
  if (py::isinstance<CArray<float>>(weights)) {
    return with_weights(weights.cast<CArray<float>>());
  }
  return with_weights(weights.cast<CArray<double>>());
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
  m.def("predict", &kp::Predict, py::arg("layers"), py::arg("weights"),
        py::arg("inputs"), py::arg("threads"));
  m.attr("max_threads") = kelvane::ann::kMaxThreads;
}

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

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ann/loss_code.h"
#include "ann/network.h"
#include "ann/power_transform.h"
#include "ann/predictor.h"
#include "ann/tanh_kernel.h"
#include "ann/variance_predictor.h"
#include "common/all_finite.h"
#include "common/available_memory.h"
#include "lm/local_normal_equation_source.h"
#include "lm/loss.h"
#include "lm/scaling.h"
#include "lm/train_lm.h"
#include "parallel/cancellation.h"
#include "parallel/thread_limits.h"
#include "parallel/thread_pool.h"
#include "python/build_config.h"
#include "python/interpreter_lock.h"
#include "python/numpy_arrays.h"
#include "python/partition.h"
#include "python/python_source.h"
#include "simd/kernels.h"

namespace py = pybind11;

namespace kelvane {
namespace python {
namespace {

// The lookup in lm returns false for an unknown name, and solver is read only after it succeeded.
// pybind11 turns std::invalid_argument into a ValueError, so a misspelt name reaches the user with
// the name quoted. LossByName below works the same way.
lm::LinearSolver LinearSolverByName(const std::string& name) {
  lm::LinearSolver solver;
  if (!lm::LinearSolverByName(name, &solver)) {
    throw std::invalid_argument("unknown linear solver '" + name + "'");
  }
  return solver;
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
    // The Python error must be set before the throw, because error_already_set takes over whatever
    // error is pending in the interpreter when it is constructed.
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
    // Training goes on when there is no callback or when its answer is falsy, so a callable that
    // merely prints and returns None does not stop the run. This differs from ann_train, where any
    // answer but None, False included, ends training. With no callback the call through CallPython
    // still matters: it looks for a pending Ctrl-C.
    return callback.is_none() || !py::bool_(callback(record));
  });
}

// Per-output values: a float for one output (as a single-output fit has
// always given), an array for several.
py::object PerOutput(const std::vector<double>& values, size_t num_outputs) {
  // Outputs for which the vector holds no value read as 0.0, so the result has a fixed shape
  // whatever was estimated: {0.5} with three outputs gives [0.5, 0, 0], and an empty vector with
  // one output gives the float 0.0.
  if (num_outputs == 1) return py::float_(values.empty() ? 0.0 : values[0]);
  CArray<double> out(static_cast<py::ssize_t>(num_outputs));
  for (size_t j = 0; j < num_outputs; ++j) {
    out.mutable_data()[j] = j < values.size() ? values[j] : 0.0;
  }
  return std::move(out);
}

// A covariance factor as a dict of arrays (rows, cols, values: S; vectors
// (P, k) and weights (k,): V and s), or None when not computed.
py::object Covariance(const lm::CovarianceFactor& factor, size_t count) {
  if (factor.empty()) return py::none();
  const auto p = static_cast<py::ssize_t>(count);
  const auto k = static_cast<py::ssize_t>(factor.weights.size());
  const auto entries = static_cast<py::ssize_t>(factor.values.size());
  py::dict out;
  out["rows"] = CArray<int64_t>(entries, factor.rows.data());
  out["cols"] = CArray<int64_t>(entries, factor.cols.data());
  out["values"] = CArray<double>(entries, factor.values.data());
  // The vectors are copied as one flat run into an array of shape (P, k), so the factor must hold
  // P * k values, k in a row for each weight. With P = 10 weights and k = 2 that is 20 values.
  // FactorArrays checks the same product when the dict comes back for a variance prediction.
  CArray<double> vectors({p, k});
  std::copy(factor.vectors.begin(), factor.vectors.end(),
            vectors.mutable_data());
  out["vectors"] = std::move(vectors);
  out["weights"] = CArray<double>(k, factor.weights.data());
  return std::move(out);
}

// A kept start's fields, named as the result's.
py::dict StartDict(const lm::TrainedStart& start, size_t num_outputs) {
  py::dict out;
  out["weights"] = CArray<double>(
      static_cast<py::ssize_t>(start.weights.size()), start.weights.data());
  out["n_iter"] = start.iterations;
  out["mse"] = start.mse;
  out["loss"] = start.loss;
  out["effective_parameters"] = start.effective_parameters;
  out["covariance"] =
      Covariance(start.uncertainty.covariance, start.weights.size());
  out["noise_variance"] =
      PerOutput(start.uncertainty.noise_variance, num_outputs);
  out["reason"] = lm::StopReasonName(start.reason);
  return out;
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
  out["covariance"] =
      Covariance(result.uncertainty.covariance, result.weights.size());
  out["noise_variance"] =
      PerOutput(result.uncertainty.noise_variance, num_outputs);
  out["n_outputs"] = num_outputs;
  out["linear_solver"] = lm::LinearSolverName(result.linear_solver);
  out["reason"] = lm::StopReasonName(result.reason);
  out["message"] = result.message;
  py::list starts;
  // With no kept starts the dict still has the key, holding an empty list rather than None.
  for (const lm::TrainedStart& start : result.starts) {
    starts.append(StartDict(start, num_outputs));
  }
  out["starts"] = starts;
  return out;
}

// Trains without the lock (train(options, &result) returns a Status), with
// the callback and Ctrl-C bridged; raises what the callback or a source
// raised, or the refusal, and converts the result.
template <typename F>
py::dict Run(lm::TrainLMOptions options, py::object weights,
             py::object callback, std::exception_ptr* error, F&& train) {
  // options is this function's own copy, so neither the weights nor the two hooks set below show
  // up in the TrainOptions object the Python caller holds. With None the weights stay as that
  // object had them.
  if (!weights.is_none()) {
    const auto w = Aligned(weights.cast<CArray<double>>());
    options.weights.assign(w.data(), w.data() + w.size());
  }
  // The lambda holds its own reference to the Python callable. error, by contrast, is a bare
  // pointer to a variable in the frame of Train or TrainExternal, which is still there because the
  // training call below returns before they do.
  options.callback = [callback, error](const lm::IterationRecord& r) {
    return CallCallback(callback, error, r);
  };
  // Ctrl-C is seen between blocks of work, not only between iterations.
  options.interrupt = [error] {
    // The two answers have opposite senses: CallPython says whether to go on, interrupt says
    // whether to stop, hence the negation. The body does nothing, so what remains is CallPython's
    // signal check, which stores a KeyboardInterrupt in *error, and its test for interpreter
    // shutdown, which also stops the run.
    return !CallPython(error, [] { return true; });
  };
  lm::TrainLMResult result;
  Status status;
  try {
    WithoutInterpreterLock([&] { status = train(options, &result); });
  } catch (const PythonFailed&) {
    // PythonFailed is just the signal that a source gave up; the Python exception itself is
    // expected in *error and is raised below. When nothing was stored there is no exception to
    // show, so the message names the shutdown instead.
    if (!*error) throw std::runtime_error("the interpreter is shutting down");
  } catch (const parallel::Cancelled&) {
    // Every source call that may give up runs within a start, which stops
    // on it: one that escapes is a fault, named rather than left unknown.
    throw std::logic_error("a training source gave up outside a start");
  }
  // This comes before the status check on purpose. A run ended by the callback, a source or Ctrl-C
  // may still return a status of its own, and the user should see the exception that was raised,
  // not a result or a refusal that followed from it.
  if (*error) std::rethrow_exception(*error);
  ThrowIfFailed(status);
  return ResultDict(result, options.num_outputs);
}

// inputs and targets hold whole samples of `num_inputs` and `num_outputs`
// values, as many of each; returns the sample count.
size_t CheckSampleSizes(const lm::TrainLMOptions& options,
                        const CArray<double>& inputs,
                        const CArray<double>& targets) {
  // Works from the targets to the inputs. With 3 inputs, 2 outputs and 10 target values there are
  // 10 / 2 = 5 samples, so inputs must hold 3 * 5 = 15 values. The order of the tests matters: an
  // empty layer list and zero outputs are refused before layers[0] is read or anything is divided
  // by m. No samples at all (both arrays empty) passes and returns 0.
  const size_t m = options.num_outputs;
  const auto values = static_cast<size_t>(targets.size());
  if (options.layers.empty() || m == 0 || values % m != 0 ||
      static_cast<size_t>(inputs.size()) != options.layers[0] * (values / m)) {
    throw std::invalid_argument("inputs and targets disagree in size");
  }
  return values / m;
}

// Returns a copy, so the caller may keep the result without holding the Python array, and later
// changes to that array do not reach it.
std::vector<double> Values(const py::handle& array) {
  const auto a = Aligned(array.cast<CArray<double>>());
  return std::vector<double>(a.data(), a.data() + a.size());
}

// validation: None, or (inputs, targets) or (inputs, targets, sample
// weights) of held-out samples.
py::dict Train(const lm::TrainLMOptions& options, CArray<double> inputs,
               CArray<double> targets, py::object validation,
               py::object weights, py::object callback,
               py::object sample_weights, std::optional<lm::Scaling> scaling) {
  // samples below stores bare pointers into these arrays. Aligned may hand back a different array
  // from the one passed in, so the handles are replaced first and data() is taken afterwards; the
  // handles must then live until Run returns, since training reads through the pointers without
  // the interpreter lock.
  inputs = Aligned(std::move(inputs));
  targets = Aligned(std::move(targets));
  lm::LocalSamples samples;
  samples.inputs = inputs.data();
  samples.targets = targets.data();
  samples.num_samples = CheckSampleSizes(options, inputs, targets);
  CArray<double> held_weights;  // held for the call
  // There is one weight per sample, not per target value: 5 samples of 2 outputs have 10 target
  // values but take 5 weights. None leaves the pointer in samples as LocalSamples sets it.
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
  // Declared outside the block below because the pointers taken there are used by Run after the
  // block has ended. Moving a declaration inside would free a converted array before training
  // reads it.
  CArray<double> held_targets;
  CArray<double> held_validation_weights;
  if (!validation.is_none()) {
    const auto parts = validation.cast<py::tuple>();
    if (parts.size() != 2 && parts.size() != 3) {
      throw std::invalid_argument(
          "validation must be (inputs, targets[, sample weights])");
    }
    held_inputs = Aligned(parts[0].cast<CArray<double>>());
    held_targets = Aligned(parts[1].cast<CArray<double>>());
    samples.num_validation =
        CheckSampleSizes(options, held_inputs, held_targets);
    samples.validation_inputs = held_inputs.data();
    samples.validation_targets = held_targets.data();
    // A third element of None counts the same as a tuple of two, so a caller can pass its optional
    // weights straight through.
    if (parts.size() == 3 && !parts[2].is_none()) {
      held_validation_weights = Aligned(parts[2].cast<CArray<double>>());
      if (static_cast<size_t>(held_validation_weights.size()) !=
          samples.num_validation) {
        throw std::invalid_argument(
            "validation sample weights and targets disagree in size");
      }
      samples.validation_weights = held_validation_weights.data();
    }
  }
  // The pointer refers to this function's own parameter, which lives until Run has returned.
  // Without a scaling the field keeps its default.
  if (scaling) samples.scaling = &*scaling;
  std::exception_ptr error;
  return Run(options, std::move(weights), std::move(callback), &error,
             [&](const lm::TrainLMOptions& o, lm::TrainLMResult* r) {
               // The type of samples selects the TrainLM overload: this one reads arrays in
               // memory, while the same call in TrainExternal goes through sources. Everything
               // around it (lock, callback, errors, conversion) is shared in Run.
               return lm::TrainLM(o, samples, r);
             });
}

// Training on samples elsewhere (PythonSource), under a scaling computed
// from all training samples (standard_scaling).
py::dict TrainExternal(const lm::TrainLMOptions& options, py::object training,
                       double num_samples, py::object validation,
                       double num_validation, const lm::Scaling& scaling,
                       py::object weights, py::object callback) {
  if (options.layers.empty()) {
    throw std::invalid_argument("the layer list is empty");
  }
  const size_t m = options.num_outputs;
  // The parameter count is worked out before training starts because both sources need it,
  // together with the number of outputs, when they are constructed.
  const size_t p = ann::Layout(options.layers, m).num_parameters();
  std::exception_ptr error;
  // Both sources and Run share this one error slot. An exception raised by the Python object
  // behind either source is stored here and raised again by Run once the native call has ended.
  PythonSource train_source(std::move(training), p, m, &error);
  // Kept at function level so that the source outlives the raw pointer put into samples. When
  // validation is None no source is made and num_validation is ignored.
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
  // Inputs and targets are checked as separate pairs, so 4 input means with 4 deviations go with 2
  // target means and 2 target deviations. At least one target is required, whereas two empty input
  // lists of equal size pass this test.
  if (means.size() != deviations.size() || target_means.empty() ||
      target_means.size() != target_deviations.size()) {
    throw std::invalid_argument("means and deviations disagree in size");
  }
  return lm::StandardScaling(means, deviations, target_means,
                             target_deviations);
}

// Inputs holding NaN or infinity: a ValueError of its own class, so that
// the estimators can answer it in scikit-learn's words.
struct NonFiniteInputs : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Below this much work a prediction keeps the interpreter lock: releasing
// and taking it back costs more, and another thread could hold it long.
constexpr double kReleaseFlops = 2e5;

// Outputs sample after sample: (n,) for one output, (n, m) for several.
template <typename T>
CArray<T> OutputArray(size_t num_samples, size_t num_outputs) {
  const auto n = static_cast<py::ssize_t>(num_samples);
  if (num_outputs == 1) return CArray<T>(n);
  return CArray<T>({n, static_cast<py::ssize_t>(num_outputs)});
}

// T is the precision of the weights, the calculation and the output; S is that of the inputs as
// they arrive. Predict below picks one of the four combinations.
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
  // Serves two checks in turn. For the weights its value is not used, as the message gives no
  // position; for the inputs Predict sets it to the flat index of the offending value.
  size_t bad = 0;
  if (!AllFinite(weights.data(), predictor.num_parameters(), &bad)) {
    throw std::invalid_argument("weights contain NaN or infinity");
  }
  const size_t n = layers[0];
  // Predict has already refused an empty layer list and a zero first layer, so n is at least 1
  // here. The division drops a partial sample and the test below notices: 7 values with n = 3 give
  // 2 samples, and 2 * 3 is not 7.
  const size_t num_samples = static_cast<size_t>(inputs.size()) / n;
  if (num_samples * n != static_cast<size_t>(inputs.size())) {
    throw std::invalid_argument("inputs do not hold whole samples");
  }
  // The output array is created and its pointer taken while the interpreter lock is held, as
  // making a Python object requires. The lambda below then touches plain pointers and C++ objects,
  // no Python ones, which is what allows it to run without the lock.
  CArray<T> out = OutputArray<T>(num_samples, num_outputs);
  T* target = out.mutable_data();
  const S* source = inputs.data();
  bool finite = true;
  const auto run = [&] {
    finite = predictor.Predict(source, num_samples, target, threads, &bad);
  };
  // Releasing the lock costs more than a few samples take.
  if (num_samples * predictor.flops_per_sample() < kReleaseFlops) {
    run();
  } else {
    WithoutInterpreterLock(run);
  }
  // The inputs are checked during the prediction rather than in a pass beforehand, so out may be
  // partly filled at this point; it is dropped with the exception. The flat index splits into row
  // and column, both counted from 0: with n = 3, bad = 7 is sample 2, input 1.
  if (!finite) {
    throw NonFiniteInputs("inputs contain NaN or infinity (sample " +
                          std::to_string(bad / n) + ", input " +
                          std::to_string(bad % n) + ")");
  }
  return std::move(out);
}

py::array Predict(const std::vector<size_t>& layers, const py::array& weights,
                  const py::array& inputs, int threads, size_t num_outputs) {
  // These tests come first because PredictAs reads layers[0] and divides by it.
  if (layers.empty() || layers[0] == 0 || num_outputs == 0) {
    throw std::invalid_argument(
        "The network needs at least one input and one output");
  }
  // 0: every CPU the process may run on.
  if (threads < 0 || threads > parallel::kMaxThreads) {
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

// A copy of the inputs (rows of lambdas.size() values) with each input of a
// finite λ through Yeo-Johnson's transform; NonFiniteInputs for NaN or
// infinity in a transformed input, ValueError for a value it maps to one.
CArray<double> PowerTransform(const CArray<double>& inputs,
                              const CArray<double>& lambdas) {
  // The number of lambdas gives the row length, whatever the shape of inputs: 6 values with 2
  // lambdas are 3 rows. Zero lambdas must be refused before the remainder is taken.
  const auto n = static_cast<size_t>(lambdas.size());
  const auto total = static_cast<size_t>(inputs.size());
  if (n == 0 || total % n != 0) {
    throw std::invalid_argument("inputs do not hold whole samples");
  }
  // The result takes the shape of the input, and the transform then works in place on this copy,
  // so the caller's array is left unchanged.
  CArray<double> out(
      std::vector<py::ssize_t>(inputs.shape(), inputs.shape() + inputs.ndim()));
  std::copy(inputs.data(), inputs.data() + total, out.mutable_data());
  const size_t bad =
      ann::YeoJohnsonRows(lambdas.data(), n, out.mutable_data(), total / n);
  // YeoJohnsonRows reports trouble by the flat index of a value; an index equal to the total count
  // means that none was found.
  if (bad == total) return out;
  const std::string where = "sample " + std::to_string(bad / n) + ", input " +
                            std::to_string(bad % n);
  // Read from inputs, not from out, because out has been worked on in place and may no longer hold
  // the original. The original value decides the message: NaN or infinity was bad before the
  // transform, while a finite value here means that the transform itself led to a result that is
  // not finite.
  const double x = inputs.data()[bad];
  if (!std::isfinite(x)) {
    throw NonFiniteInputs("inputs contain NaN or infinity (" + where + ")");
  }
  std::ostringstream text;
  text << "inputs hold " << x << " at " << where
       << ", which the input's power transform (lambda = "
       << lambdas.data()[bad % n]
       << ", fitted on other values) cannot map to a finite value";
  throw std::invalid_argument(text.str());
}

void VectorTanhInPlace(CArray<double> values) {
  // The parameter is a handle, not a copy of the numbers, so the kernel writes straight into the
  // caller's array. That is also why a misaligned array is refused rather than passed through
  // Aligned: the result would land in the copy and the caller would see no change.
  if (reinterpret_cast<std::uintptr_t>(values.data()) % alignof(double)) {
    throw std::invalid_argument("values are not aligned");
  }
  ann::VectorTanh::ApplyArray(values.mutable_data(), values.size());
}

// The part of each prediction's variance due to the weights' uncertainty.
// Whether every index lies within [0, p).
bool Inside(const CArray<int64_t>& index, size_t p) {
  const int64_t* data = index.data();
  // For p = 10 the indices 0 and 9 pass while -1 and 10 do not. The sign is tested before the
  // conversion to size_t, which would turn -1 into a huge number. An empty array passes, so a
  // factor without entries is accepted.
  return std::all_of(data, data + index.size(), [p](int64_t i) {
    return i >= 0 && static_cast<size_t>(i) < p;
  });
}

// A covariance factor's arrays (see Covariance: rows, cols, values,
// vectors, weights), checked to agree with each other and p weights.
struct FactorArrays {
  // These handles keep the arrays alive for the pointers that View gives out, so an object of this
  // type has to outlive the predictor built on its view.
  CArray<int64_t> rows, cols;
  CArray<double> values, vectors, weights;

  // p is the network's parameter count, not something read from the dict. A missing key raises
  // Python's KeyError during these initialisers, before the sizes are compared.
  FactorArrays(const py::dict& factor, size_t p)
      : rows(factor["rows"].cast<CArray<int64_t>>()),
        cols(factor["cols"].cast<CArray<int64_t>>()),
        values(factor["values"].cast<CArray<double>>()),
        vectors(Aligned(factor["vectors"].cast<CArray<double>>())),
        weights(factor["weights"].cast<CArray<double>>()) {
    // rows, cols and values describe one entry per position and so need equal lengths. The vectors
    // need one value per pair of network weight and factor weight: p = 10 and 2 factor weights
    // require 20. The index check matters because the predictor gets bare pointers and counts
    // through View, with no p to compare against.
    if (rows.size() != values.size() || cols.size() != values.size() ||
        !Inside(rows, p) || !Inside(cols, p) ||
        static_cast<size_t>(vectors.size()) !=
            p * static_cast<size_t>(weights.size())) {
      throw std::invalid_argument("the covariance's arrays disagree");
    }
  }

  // Borrowed: valid while this lives.
  ann::VariancePredictor::Factor View() const {
    ann::VariancePredictor::Factor factor;
    factor.entries = static_cast<size_t>(values.size());
    factor.rows = rows.data();
    factor.cols = cols.data();
    factor.values = values.data();
    factor.rank = static_cast<size_t>(weights.size());
    factor.vectors = vectors.data();
    factor.weights = weights.data();
    return factor;
  }
};

// The covariance as its factor (see Covariance).
CArray<double> PredictVariance(const std::vector<size_t>& layers,
                               CArray<double> weights, CArray<double> inputs,
                               const py::dict& covariance, int threads,
                               size_t num_outputs) {
  // Unlike Predict, this refuses 0 threads: there it stands for the CPUs the process may use, here
  // the count goes straight to a ThreadPool.
  if (layers.empty() || layers[0] == 0 || num_outputs == 0 || threads < 1 ||
      threads > parallel::kMaxThreads) {
    throw std::invalid_argument("bad layers, outputs or threads");
  }
  weights = Aligned(std::move(weights));
  inputs = Aligned(std::move(inputs));
  // This temporary network is built just to count its parameters, the number against which the
  // covariance arrays are checked.
  const size_t p = ann::Network<double, ann::VectorTanh>(layers, num_outputs)
                       .num_parameters();
  const FactorArrays factor(covariance, p);
  ann::VariancePredictor predictor(layers, num_outputs, weights.data(),
                                   factor.View());
  const size_t n = static_cast<size_t>(inputs.size()) / layers[0];
  if (static_cast<size_t>(weights.size()) != p ||
      n * layers[0] != static_cast<size_t>(inputs.size())) {
    throw std::invalid_argument("weights, covariance and inputs disagree");
  }
  // Created under the interpreter lock, like the output in PredictAs; the block below then works
  // through plain pointers.
  CArray<double> out = OutputArray<double>(n, num_outputs);
  double* target = out.mutable_data();
  WithoutInterpreterLock([&] {
    // The pool lives inside the unlocked block, so starting its threads and joining them also
    // happen without the interpreter lock, and other Python threads can run meanwhile. It is made
    // afresh for this call and ends with it.
    parallel::ThreadPool pool(threads);
    predictor.Predict(inputs.data(), n, target, &pool);
  });
  return out;
}

py::tuple ChosenLinearSolver(lm::TrainLMOptions options, double num_samples,
                             bool external, bool warm) {
  if (options.layers.empty() || options.num_outputs == 0 ||
      options.num_threads < 1 || options.num_threads > parallel::kMaxThreads) {
    throw std::invalid_argument("bad layers, outputs or threads");
  }
  // Given weights make one start.
  if (warm) options.num_starts = 1;
  const lm::StepCost cost =
      lm::ChooseLinearSolver(options, num_samples, external);
  return py::make_tuple(lm::LinearSolverName(cost.solver), cost.seconds);
}

// The floating-point fields go through Python's repr because std::to_string writes six decimals:
// an mse of 1e-9 would appear as 0.000000, where repr gives 1e-09.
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
  // No constructor is bound and the fields are read-only, so Python code can read the records that
  // training hands out but can neither make nor alter one.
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
  // Assigning an attribute converts the value and stores it in the C++ struct without a range
  // check here; the functions that take the options check what they rely on. loss and
  // linear_solver are properties because Python uses names where the struct holds enum values. An
  // unknown name throws in the lookup, before the assignment, so the old setting stays. Lists such
  // as layers are converted on reading, so appending to options.layers changes a temporary list:
  // assign a whole new list instead.
  py::class_<O>(m, "TrainOptions",
                "The trainer's settings (kelvane::lm::TrainLMOptions); the "
                "initial weights and the callback travel apart.")
      .def(py::init<>())
      .def_readwrite("layers", &O::layers)
      .def_readwrite("num_outputs", &O::num_outputs)
      .def_readwrite("seed", &O::seed)
      .def_readwrite("num_starts", &O::num_starts)
      .def_readwrite("screen_iterations", &O::screen_iterations)
      .def_readwrite("quiet_starts", &O::quiet_starts)
      .def_readwrite("quiet_screen_iterations", &O::quiet_screen_iterations)
      .def_readwrite("keep_starts", &O::keep_starts)
      .def_readwrite("uncertainty", &O::uncertainty)
      .def_readwrite("count_parameters", &O::count_parameters)
      .def_readwrite("first_start", &O::first_start)
      .def_readwrite("max_iterations", &O::max_iterations)
      .def_readwrite("batch_size", &O::batch_size)
      .def_readwrite("num_threads", &O::num_threads)
      .def_property(
          "loss", [](const O& o) { return lm::LossName(o.loss); },
          [](O& o, const std::string& name) { o.loss = LossByName(name); })
      .def_readwrite("loss_scale", &O::loss_scale)
      .def_readwrite("tolerance", &O::tolerance)
      .def_readwrite("tolerance_window", &O::tolerance_window)
      .def_readwrite("relative_tolerance", &O::relative_tolerance)
      .def_readwrite("likelihood_tolerance", &O::likelihood_tolerance)
      .def_readwrite("alpha", &O::alpha)
      .def_readwrite("auto_alpha", &O::auto_alpha)
      .def_readwrite("two_valued_by_gap", &O::two_valued_by_gap)
      .def_readwrite("time_limit", &O::time_limit)
      .def(
          "set_prior",
          [](O& o, const py::handle& precision, const py::handle& center,
             const py::handle& gradient) {
            // Values copies, so the options do not depend on the three Python arrays after this
            // call.
            o.prior_precision = Values(precision);
            o.prior_center = Values(center);
            o.prior_gradient = Values(gradient);
          },
          py::arg("precision"), py::arg("center"), py::arg("gradient"),
          "a Gaussian prior about center (see TrainLMOptions::prior_*; the "
          "trainer checks their sizes)")
      .def_property(
          "linear_solver",
          [](const O& o) { return lm::LinearSolverName(o.linear_solver); },
          [](O& o, const std::string& name) {
            o.linear_solver = LinearSolverByName(name);
          });
}

void BindScaling(py::module_& m) {
  using S = lm::Scaling;
  // No constructor is bound here: Python code gets a Scaling from standard_scaling or by
  // unpickling one.
  py::class_<S>(m, "Scaling",
                "Affine maps of inputs and targets into training units.")
      .def_readonly("input_scale", &S::input_scale)
      .def_readonly("input_offset", &S::input_offset)
      .def_readonly("target_scale", &S::target_scale)
      .def_readonly("target_offset", &S::target_offset)
      .def_readonly("input_mean", &S::input_mean)
      .def(py::pickle(
          [](const S& s) {
            // This order is the pickled format. The function below reads the same five positions,
            // and its braces fill the members of S in declaration order, so the tuple, the reader
            // and the struct have to change together. Scalings pickled earlier become unreadable
            // or wrong if the order moves.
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

// The naming function is passed in as a pointer, and the names come out in the order of
// lm::kLosses, so a loss added to that list appears in Python without a change here.
py::tuple Names(const char* (*name)(lm::Loss)) {
  py::list out;
  for (const lm::Loss loss : lm::kLosses) out.append(name(loss));
  return py::tuple(out);
}

// ann_train's loss code of each loss.
py::dict LossCodes() {
  // Keyed by the same names that LOSSES lists, since both walk lm::kLosses and call lm::LossName.
  py::dict out;
  for (const lm::Loss loss : lm::kLosses) {
    out[lm::LossName(loss)] = ann::LossCode(loss);
  }
  return out;
}

// Like Names, but over the stop reasons; StartDict and ResultDict fill their "reason" entries
// through the same naming function.
py::tuple ReasonNames() {
  py::list out;
  for (const lm::StopReason reason : lm::kStopReasons) {
    out.append(lm::StopReasonName(reason));
  }
  return py::tuple(out);
}

// Each row of `rows` (one weight vector, or a matrix of them) folded into
// raw units (fold) or unfolded into training units; linear: without the
// targets' offsets, the one affine part of either map.
template <bool fold>
CArray<double> Reexpressed(std::vector<size_t> layers, CArray<double> rows,
                           lm::Scaling scaling, size_t num_outputs,
                           bool linear) {
  const lm::ScaledNet net(layers, num_outputs);
  const auto p = static_cast<py::ssize_t>(net.num_parameters());
  rows = Aligned(std::move(rows));
  // The last axis must equal p, so (p,) is one weight vector and (r, p) is r of them. The size
  // test alone is not enough: with p = 7 a transposed array of shape (7, 3) holds 21 values, a
  // multiple of 7, yet its rows are not weight vectors, and its last axis of 3 gets it refused.
  if (scaling.num_outputs() != num_outputs ||
      scaling.input_scale.size() != layers.at(0) || rows.ndim() > 2 ||
      rows.size() % std::max<py::ssize_t>(p, 1) != 0 ||
      rows.shape(rows.ndim() - 1) != p) {
    throw std::invalid_argument("weights, layers and scaling disagree in size");
  }
  // scaling is a by-value parameter, so clearing the offsets here does not touch the caller's
  // object. With them gone the map is linear and so can also be applied to differences between
  // weight vectors, to which an offset must not be added.
  if (linear)
    std::fill(scaling.target_offset.begin(), scaling.target_offset.end(), 0.0);
  CArray<double> out(
      std::vector<py::ssize_t>(rows.shape(), rows.shape() + rows.ndim()));
  // The rows lie one after another: shape (3, 5) gives r = 0, 1, 2 starting at values 0, 5 and 10.
  // A single vector is the case of one row, and out has the same shape as rows, so it comes back
  // as a single vector.
  for (py::ssize_t r = 0; r < rows.size() / p; ++r) {
    const double* in = rows.data() + r * p;
    double* to = out.mutable_data() + r * p;
    // The two directions need separate code because the functions differ in their types: folding
    // takes an Eigen vector and returns a std::vector, unfolding the reverse. Each instantiation
    // compiles just its own branch.
    if constexpr (fold) {
      const std::vector<double> w = lm::FoldScaling(
          net, scaling, Eigen::Map<const Eigen::VectorXd>(in, p));
      std::copy(w.begin(), w.end(), to);
    } else {
      const Eigen::VectorXd w =
          lm::UnfoldScaling(net, scaling, std::vector<double>(in, in + p));
      std::copy(w.data(), w.data() + p, to);
    }
  }
  return out;
}

// (cheaper linear solver, predicted seconds per step) for a fit of this
// size.
py::tuple PredictedStepCost(double num_samples, size_t num_parameters,
                            int threads, size_t num_outputs) {
  // Written as a negated condition so that NaN is refused too: comparisons with NaN are false, so
  // a plain num_samples < 0.0 would let it through. Infinity passes the comparison and is caught
  // by isfinite. Zero is accepted.
  if (!(num_samples >= 0.0 && std::isfinite(num_samples))) {
    throw std::invalid_argument(
        "num_samples must be a finite number >= 0, got " +
        py::repr(py::float_(num_samples)).cast<std::string>());
  }
  if (threads < 1 || threads > parallel::kMaxThreads) {
    throw std::invalid_argument("threads must be between 1 and " +
                                std::to_string(parallel::kMaxThreads) +
                                ", got " + std::to_string(threads));
  }
  if (num_outputs == 0) {
    throw std::invalid_argument("num_outputs must be at least 1");
  }
  // The memory available at this moment is one of the inputs, so the same sizes may give a
  // different answer on another machine or at another time.
  const lm::StepCost cost = lm::PredictStepCost(
      num_samples, num_outputs, num_parameters, threads, AvailableMemory());
  return py::make_tuple(lm::LinearSolverName(cost.solver), cost.seconds);
}

void BindFunctions(py::module_& m) {
  // pybind11 pairs the py::arg names with the C++ parameters by position. Reordering one side
  // alone would swap parameters of the same type, such as inputs and targets, without a compile
  // error. The names are also the keywords that Python callers write, so renaming one breaks those
  // calls.
  m.def("train", &Train, py::arg("options"), py::arg("inputs"),
        py::arg("targets"), py::arg("validation") = py::none(),
        py::arg("weights") = py::none(), py::arg("callback") = py::none(),
        py::arg("sample_weights") = py::none(),
        py::arg("scaling") = py::none());
  m.def("fold_scaling", &Reexpressed<true>, py::arg("layers"),
        py::arg("weights"), py::arg("scaling"), py::arg("num_outputs") = 1,
        py::arg("linear") = false,
        "each row of weights (training units) for raw inputs and targets; "
        "linear: the map's linear part (the targets' offsets left out)");
  m.def("unfold_scaling", &Reexpressed<false>, py::arg("layers"),
        py::arg("weights"), py::arg("scaling"), py::arg("num_outputs") = 1,
        py::arg("linear") = false,
        "each row of raw weights in training units (fold_scaling's "
        "inverse)");
  // validation and num_validation have no defaults, unlike validation in train, so a caller
  // without held-out samples passes None and some number for them.
  m.def("train_external", &TrainExternal, py::arg("options"),
        py::arg("training"), py::arg("num_samples"), py::arg("validation"),
        py::arg("num_validation"), py::arg("scaling"),
        py::arg("weights") = py::none(), py::arg("callback") = py::none());
  m.def("standard_scaling", &StandardScaling, py::arg("means"),
        py::arg("deviations"), py::arg("target_means"),
        py::arg("target_deviations"));
  m.def("power_transform", &PowerTransform, py::arg("inputs"),
        py::arg("lambdas"),
        "the inputs through Yeo-Johnson's transform, input i by lambdas[i] "
        "(NaN: as it is)");
  m.def("predict", &Predict, py::arg("layers"), py::arg("weights"),
        py::arg("inputs"), py::arg("threads"), py::arg("num_outputs") = 1);
  m.def("step_cost", &PredictedStepCost, py::arg("num_samples"),
        py::arg("num_parameters"), py::arg("threads"),
        py::arg("num_outputs") = 1,
        "(cheaper linear solver, predicted seconds per step) for a fit of this "
        "size");
  m.def("linear_solver", &ChosenLinearSolver, py::arg("options"),
        py::arg("num_samples"), py::arg("external") = false,
        py::arg("warm") = false,
        "(linear solver, predicted seconds per step) that train (external: "
        "train_external) takes with these options on samples of this total "
        "weight; warm: from given weights");
  m.def("available_memory", &AvailableMemory,
        "bytes this process could still allocate without swapping (0: "
        "unknown)");
  m.def("format_bytes", &FormatBytes, py::arg("bytes"),
        "an amount of memory for messages (\"8.7 GB\")");
  // noconvert makes pybind11 reject an argument of another type. With conversion allowed, a list
  // or an integer array would become a temporary array, the results would be written there, and
  // the caller would see nothing happen.
  m.def("vector_tanh", &VectorTanhInPlace, py::arg("values").noconvert(),
        "tanh of every value of a C-contiguous float64 array in place, with "
        "the prediction path's double kernel (for measurement)");
  m.def("predict_variance", &PredictVariance, py::arg("layers"),
        py::arg("weights"), py::arg("inputs"), py::arg("covariance"),
        py::arg("threads"), py::arg("num_outputs") = 1);
}

}  // namespace
}  // namespace python
}  // namespace kelvane

// Runs when Python first imports the module; an exception thrown in here makes the import fail.
PYBIND11_MODULE(_core, m) {
  namespace kp = kelvane::python;
  // The kernels' instruction-set level is chosen once, here: an old
  // processor or a misspelt KELVANE_SIMD fails the import.
  kelvane::simd::Active();
  m.doc() = "Native core of kelvane: the fast trainer and prediction path.";
  // The classes are registered before the functions that take them, because pybind11 writes a
  // function's signature when it is defined, and a type unknown at that moment would appear there
  // under its C++ name.
  kp::BindIterationRecord(m);
  kp::BindOptions(m);
  kp::BindScaling(m);
  kp::BindFunctions(m);
  // The Python class derives from ValueError, so code that catches ValueError still catches it.
  // Without this registration pybind11 would treat the exception as its base,
  // std::invalid_argument, and raise a plain ValueError that callers could not tell apart from the
  // others.
  py::register_exception<kp::NonFiniteInputs>(m, "NonFiniteInputs",
                                              PyExc_ValueError);
  kp::BindBuildConfig(m);
  kp::BindPartition(m);
  m.attr("LOSSES") = kp::Names(&kelvane::lm::LossName);
  m.attr("STOP_REASONS") = kp::ReasonNames();
  m.attr("ANN_TRAIN_LOSS_CODES") = kp::LossCodes();
  // The same limit that predict, predict_variance, step_cost and linear_solver test their thread
  // counts against, so Python code can check a count beforehand without repeating the number.
  m.attr("max_threads") = kelvane::parallel::kMaxThreads;
}

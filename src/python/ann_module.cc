// The functions of _native_s_gpu_: ann_evaluate, ann_train and
// get_cuda_count. Their texts and behaviour are an interface: callers match
// on every exception message (misspellings such as "Inconsitent" included),
// on the order in which arguments are checked and on the exception types.
// Change them only to mend a fault, never to tidy them.
#include "python/ann_module.h"

#include <ceres/loss_function.h>
#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ann/generic_evaluator.h"
#include "ann/loss_code.h"
#include "ann/train_ceres.h"
#include "common/checked_math.h"
#include "python/interpreter_lock.h"
#include "sys_info/cuda_info.h"

namespace py = pybind11;

namespace kelvane {
namespace python {
namespace {

// Samples go through the network this many at a time, so the intermediate
// matrices stay small however large the batch is.
constexpr size_t kBlockSamples = 64;

// Address of element 0, refused with NumPy's own indexing texts when the
// array has no dimension or an empty first axis.
const void* ElementZero(const py::array& array) {
  if (array.ndim() == 0) {
    throw py::index_error("too many indices for an array: 1 (ndim = 0)");
  }
  if (array.shape(0) == 0) {
    throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
  }
  return array.data();
}

// Arrays are read as one run of elements from element 0. An array that is
// not C-contiguous and aligned (a transposed, stepped, reversed or broadcast
// view) is copied to that form first; any other passes through uncopied.
py::array AsCArray(const py::array& array) {
  using api = py::detail::npy_api;
  constexpr int kFlags = api::NPY_ARRAY_C_CONTIGUOUS_ |
                         api::NPY_ARRAY_ALIGNED_ | api::NPY_ARRAY_ENSUREARRAY_;
  PyObject* result =
      api::get().PyArray_FromAny_(array.ptr(), nullptr, 0, 0, kFlags, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(result);
}

enum class SampleType { kFloat64, kFloat32, kUint16 };

template <typename T, typename S>
void EvaluateBlocks(const ann::GenericEvaluator<T>& net,
                    typename ann::GenericEvaluator<T>::Matrix* block,
                    const S* samples, size_t num_inputs, size_t num_samples,
                    T* out) {
  for (size_t done = 0; done < num_samples;) {
    const size_t count = std::min(num_samples - done, kBlockSamples);
    if (static_cast<size_t>(block->cols()) != count) {
      block->resize(block->rows(), static_cast<Eigen::Index>(count));
    }
    // Column-major storage: sample k of the block fills column k.
    const S* source = samples + done * num_inputs;
    T* target = block->data();
    const size_t values = num_inputs * count;
    for (size_t k = 0; k < values; ++k) target[k] = static_cast<T>(source[k]);
    const auto outputs = net.Evaluate(*block);
    std::copy_n(outputs.data(), count, out + done);
    done += count;
  }
}

template <typename T>
py::array EvaluateInPrecision(const std::vector<size_t>& layers,
                              const py::array& weights, const py::array& data) {
  using Matrix = typename ann::GenericEvaluator<T>::Matrix;
  ann::GenericEvaluator<T> net(layers);

  const size_t num_parameters = net.num_parameters();
  const py::ssize_t num_weights = weights.size();
  if (static_cast<size_t>(num_weights) != num_parameters) {
    throw std::runtime_error(
        fmt::format("Wrong number of weights, got {0}, expect {1}",
                    static_cast<std::int64_t>(num_weights),
                    static_cast<std::uint64_t>(num_parameters)));
  }
  const py::array flat = AsCArray(weights);
  net.set_weights(static_cast<const T*>(ElementZero(flat)));

  const size_t num_values = static_cast<size_t>(data.size());
  const size_t num_inputs = layers[0];
  const size_t num_samples = num_inputs == 0 ? 0 : num_values / num_inputs;
  if (num_values != num_inputs * num_samples) {
    throw std::runtime_error("Inconsitent data size");
  }

  SampleType sample_type;
  if (py::isinstance<py::array_t<double>>(data)) {
    sample_type = SampleType::kFloat64;
  } else if (py::isinstance<py::array_t<float>>(data)) {
    sample_type = SampleType::kFloat32;
  } else if (py::isinstance<py::array_t<std::uint16_t>>(data)) {
    sample_type = SampleType::kUint16;
  } else {
    throw std::runtime_error(
        fmt::format("Unsupported data type: {0}", data.dtype().kind()));
  }

  const py::array samples = AsCArray(data);
  const void* source = ElementZero(samples);

  // The block's element count must be representable before it is allocated.
  ToIndexOrThrow(MulOrThrow(num_inputs, kBlockSamples));
  Matrix block(static_cast<Eigen::Index>(num_inputs),
               static_cast<Eigen::Index>(kBlockSamples));

  py::array_t<T> result(static_cast<py::ssize_t>(num_samples));
  if (!result.writeable()) throw std::domain_error("array is not writeable");
  ElementZero(result);
  T* out = result.mutable_data();

  switch (sample_type) {
    case SampleType::kFloat64:
      EvaluateBlocks(net, &block, static_cast<const double*>(source),
                     num_inputs, num_samples, out);
      break;
    case SampleType::kFloat32:
      EvaluateBlocks(net, &block, static_cast<const float*>(source), num_inputs,
                     num_samples, out);
      break;
    case SampleType::kUint16:
      EvaluateBlocks(net, &block, static_cast<const std::uint16_t*>(source),
                     num_inputs, num_samples, out);
      break;
  }
  return std::move(result);
}

py::array ann_evaluate(std::vector<size_t> layers, py::array weights,
                       py::array data) {
  // The number of inputs comes from the first entry, so an empty list cannot
  // describe a network that reads samples.
  if (layers.empty()) {
    throw std::invalid_argument(
        "The layer list is empty: it must give at least the number of "
        "inputs");
  }
  if (py::isinstance<py::array_t<double>>(weights)) {
    return EvaluateInPrecision<double>(layers, weights, data);
  }
  if (py::isinstance<py::array_t<float>>(weights)) {
    return EvaluateInPrecision<float>(layers, weights, data);
  }
  throw std::runtime_error("Unsupported weights type");
}

// Copies an array's elements, in C order, into a vector of the same type.
template <typename T, typename V>
void ReadArray(const py::array_t<T>& array, std::vector<V>* values) {
  static_assert(sizeof(T) == sizeof(V), "elements are copied as they are");
  const auto count = static_cast<size_t>(array.size());
  const py::array contiguous = AsCArray(array);
  const V* first = static_cast<const V*>(ElementZero(contiguous));
  values->assign(first, first + count);
}

// Counts handed to the solver as int; larger ones mean "as many as an int
// allows" rather than wrapping to a small or negative value.
int ClampToInt(size_t value) {
  return static_cast<int>(std::min(value, static_cast<size_t>(INT_MAX)));
}

// Loss codes 1 to 5 (Huber, soft L1, Cauchy, arctan, Tukey); any other
// code means plain squared residuals.
std::unique_ptr<ceres::LossFunction> MakeLoss(int loss, double scale) {
  switch (ann::LossOfCode(loss)) {
    case lm::Loss::kHuber:
      return std::make_unique<ceres::HuberLoss>(scale);
    case lm::Loss::kSoftL1:
      return std::make_unique<ceres::SoftLOneLoss>(scale);
    case lm::Loss::kCauchy:
      return std::make_unique<ceres::CauchyLoss>(scale);
    case lm::Loss::kArctan:
      return std::make_unique<ceres::ArctanLoss>(scale);
    case lm::Loss::kTukey:
      return std::make_unique<ceres::TukeyLoss>(scale);
    case lm::Loss::kSquaredError:
      return nullptr;
  }
  return nullptr;
}

// Runs on the training thread once per solver iteration: hands the progress
// line to the Python callable and lets training go on only while it returns
// None (see CallPython for exceptions and signals).
class ProgressBridge {
 public:
  ProgressBridge(const py::function& callback, std::exception_ptr* error)
      : callback_(callback), error_(error) {}

  bool operator()(const ceres::IterationSummary& summary) const {
    return CallPython(
        error_, [&] { return callback_(ann::ToString(summary)).is_none(); });
  }

 private:
  const py::function& callback_;
  std::exception_ptr* error_;
};

py::tuple ann_train(const py::array_t<std::uint64_t>& layers,
                    const py::array_t<double>& weights,
                    const py::array_t<double>& inputs,
                    const py::array_t<double>& targets, int loss,
                    double loss_scale, size_t num_threads,
                    size_t max_iterations, py::function callback) {
  // #lizard forgives: the signature is the module's, fixed for its callers.
  ann::TrainCeresOptions options;
  ReadArray(layers, &options.layers);
  ReadArray(weights, &options.weights);
  ReadArray(inputs, &options.inputs);
  ReadArray(targets, &options.targets);

  options.normalization = 0;
  options.solver_options.use_nonmonotonic_steps = true;
  options.solver_options.max_num_iterations = ClampToInt(max_iterations);
  options.solver_options.num_threads = ClampToInt(num_threads);
  options.solver_options.max_lbfgs_rank = ClampToInt(options.weights.size());

  std::unique_ptr<ceres::LossFunction> loss_function =
      MakeLoss(loss, loss_scale);
  options.loss_function = loss_function.get();

  std::exception_ptr callback_error;
  options.callback = ProgressBridge(callback, &callback_error);

  ann::TrainCeresResult result;
  Status status;
  try {
    WithoutInterpreterLock([&] { status = ann::TrainCeres(options, &result); });
  } catch (...) {
    // TrainCeres has released the loss function on its way out.
    loss_function.release();
    throw;
  }
  // Past an OK status the problem has deleted the loss function; a failure
  // status hands it back to be deleted here.
  if (status.ok()) loss_function.release();
  if (callback_error) std::rethrow_exception(callback_error);
  if (!status.ok()) throw std::runtime_error(status.message());

  py::array_t<double> solved(static_cast<py::ssize_t>(result.weights.size()),
                             result.weights.data());
  return py::make_tuple(std::move(solved), result.summary.FullReport());
}

size_t device_count() { return sys_info::CudaInfo::get().devices().size(); }

}  // namespace

void InitANN(py::module_* module) {
  module->def("ann_evaluate", &ann_evaluate, "Evaluate ANN");
  module->def("ann_train", &ann_train, "Train ANN");
  module->def("get_cuda_count", &device_count, "ANN");
}

}  // namespace python
}  // namespace kelvane

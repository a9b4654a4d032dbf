// The training entry of _native_s_gpu_ (ann_train) and of C++ callers of
// TrainCeres. Its texts and behaviour are an interface: callers match on the
// refusal messages and the progress line exactly, misspellings included
// ("Inconsisten", "exepected"), and rely on the order of the checks. Change
// them only to mend a fault, never to tidy them.
#include "ann/train_ceres.h"

#include <ceres/cost_function.h>
#include <ceres/problem.h>
#include <fmt/format.h>

#include <climits>
#include <memory>
#include <utility>

#include "ann/generic_evaluator.h"
#include "ann/normalize_function.h"
#include "ann/train_evaluator.h"

namespace kelvane {
namespace ann {
namespace {

// Adapts one chunk's evaluator to Ceres: a residual per sample, one parameter
// block holding the whole flat weight vector.
class ANNCostFunction : public ceres::CostFunction {
 public:
  explicit ANNCostFunction(const TrainEvaluator* evaluator)
      : evaluator_(evaluator) {
    set_num_residuals(static_cast<int>(evaluator->num_samples()));
    mutable_parameter_block_sizes()->push_back(
        static_cast<int>(evaluator->num_parameters()));
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    evaluator_->EvaluateImpl(parameters[0], residuals, true,
                             jacobians != nullptr ? jacobians[0] : nullptr);
    return true;
  }

 private:
  const TrainEvaluator* evaluator_;
};

class CallbackWrapper : public ceres::IterationCallback {
 public:
  explicit CallbackWrapper(
      const std::function<bool(const ceres::IterationSummary&)>* callback)
      : callback_(callback) {}

  ceres::CallbackReturnType operator()(
      const ceres::IterationSummary& summary) override {
    return (*callback_)(summary) ? ceres::SOLVER_CONTINUE
                                 : ceres::SOLVER_TERMINATE_SUCCESSFULLY;
  }

 private:
  const std::function<bool(const ceres::IterationSummary&)>* callback_;
};

// Chunk boundaries: 8 chunks per solver thread (8 for one thread or fewer);
// each holds N / K samples and the last one takes the remainder too.
struct Chunking {
  size_t count;
  size_t size;
};

Chunking ChunksFor(int num_threads, size_t num_samples) {
  const size_t count =
      num_threads > 1 ? size_t{8} * static_cast<size_t>(num_threads) : 8;
  return {count, num_samples / count};
}

}  // namespace

TrainCeresOptions::TrainCeresOptions()
    : callback([](const ceres::IterationSummary&) { return true; }) {
  solver_options.linear_solver_type = ceres::DENSE_QR;
  solver_options.preconditioner_type = ceres::JACOBI;
  solver_options.dense_linear_algebra_library_type = ceres::EIGEN;
  solver_options.sparse_linear_algebra_library_type = ceres::NO_SPARSE;
}

namespace {

// The checks before anything is built, in the order callers rely on.
Status ValidateOptions(const TrainCeresOptions& options) {
  const std::vector<size_t>& layers = options.layers;
  if (layers.empty()) {
    return Status::InvalidArgument("AAN layers are not provided");
  }
  if (options.targets.empty()) {
    return Status::InvalidArgument("No samples provided");
  }
  // Counts are held as int; larger ones would be truncated, not trained.
  if (options.targets.size() > static_cast<size_t>(INT_MAX)) {
    return Status::InvalidArgument(
        "Too many samples: {0}, at most {1} are supported",
        options.targets.size(), INT_MAX);
  }
  if (layers[0] == 0 || layers[0] > static_cast<size_t>(INT_MAX)) {
    return Status::InvalidArgument("Invalid number of inputs");
  }
  const size_t n = layers[0];
  if (n * options.targets.size() != options.inputs.size()) {
    return Status::InvalidArgument(
        "Inconsisten number of parameters INPUTS({0})*SAMPLES({1}) != "
        "INPUTS_SIZE({2}",
        static_cast<int>(n), static_cast<int>(options.targets.size()),
        options.inputs.size());
  }
  if (options.solver_options.num_threads > kMaxThreads) {
    return Status::InvalidArgument(
        "Too many threads: {0}, at most {1} are supported",
        options.solver_options.num_threads, kMaxThreads);
  }
  return Status();
}

// One normalisation per input, from all samples, not from one chunk.
std::vector<NormalizeFunction> Normalizers(const TrainCeresOptions& options) {
  const size_t n = options.layers[0];
  const size_t total = options.targets.size();
  std::vector<NormalizeFunction> normalizers(n);
  for (size_t i = 0; i < n; ++i) {
    if (options.normalization == 2) {
      normalizers[i] =
          NormalizeFunction::MinMax11(options.inputs.data() + i, total, n);
    } else if (options.normalization == 1) {
      normalizers[i] =
          NormalizeFunction::Gaussian(options.inputs.data() + i, total, n);
    }
  }
  return normalizers;
}

// Each chunk is copied, normalised once, and handed to its evaluator, which
// keeps its own copy; the vector is complete before any cost function
// points into it.
std::vector<TrainEvaluator> ChunkEvaluators(
    const TrainCeresOptions& options,
    const std::vector<NormalizeFunction>& normalizers, const Chunking& chunks) {
  const size_t n = options.layers[0];
  const size_t total = options.targets.size();
  std::vector<TrainEvaluator> evaluators;
  evaluators.reserve(chunks.count);
  std::vector<double> chunk_inputs;
  for (size_t k = 0; k < chunks.count; ++k) {
    const size_t first = k * chunks.size;
    const size_t count = k + 1 < chunks.count ? chunks.size : total - first;
    chunk_inputs.assign(options.inputs.begin() + first * n,
                        options.inputs.begin() + (first + count) * n);
    for (size_t i = 0; i < n; ++i) {
      normalizers[i].Evaluate(chunk_inputs.data() + i, count, n);
    }
    evaluators.emplace_back(options.layers, chunk_inputs.data(),
                            options.targets.data() + first, count);
  }
  return evaluators;
}

Status CheckWeights(const TrainCeresOptions& options, size_t num_parameters) {
  if (options.weights.size() != num_parameters) {
    return Status::InvalidArgument("Wrong weights size, got {0}, exepected {1}",
                                   options.weights.size(), num_parameters);
  }
  if (num_parameters > static_cast<size_t>(INT_MAX)) {
    return Status::InvalidArgument(
        "Too many weights: {0}, at most {1} are supported", num_parameters,
        INT_MAX);
  }
  return Status();
}

// Solves from options.weights into result, then folds the normalisation
// into the solution. The problem takes the loss function.
void Solve(const TrainCeresOptions& options,
           const std::vector<TrainEvaluator>& evaluators,
           const std::vector<NormalizeFunction>& normalizers,
           ceres::LossFunction* loss, TrainCeresResult* result) {
  result->weights = options.weights;
  ceres::Problem problem;
  // The problem deletes the loss function once, with itself.
  for (const TrainEvaluator& evaluator : evaluators) {
    problem.AddResidualBlock(new ANNCostFunction(&evaluator), loss,
                             result->weights.data());
  }
  ceres::Solver::Options solver_options = options.solver_options;
  solver_options.logging_type = ceres::SILENT;
  CallbackWrapper wrapper(&options.callback);
  solver_options.callbacks.push_back(&wrapper);
  ceres::Solve(solver_options, &problem, &result->summary);

  GenericEvaluator<double> net(options.layers);
  net.set_weights(result->weights.data());
  for (size_t i = 0; i < normalizers.size(); ++i) {
    normalizers[i].Apply(i, &net);
  }
  result->weights = net.weights();
}

}  // namespace

Status TrainCeres(const TrainCeresOptions& options, TrainCeresResult* result) {
  if (Status status = ValidateOptions(options); !status.ok()) return status;
  // From here on this call answers for the loss function when it throws;
  // a failure status hands it back untouched.
  std::unique_ptr<ceres::LossFunction> loss_guard(options.loss_function);
  const Chunking chunks =
      ChunksFor(options.solver_options.num_threads, options.targets.size());
  const std::vector<NormalizeFunction> normalizers = Normalizers(options);
  const std::vector<TrainEvaluator> evaluators =
      ChunkEvaluators(options, normalizers, chunks);
  if (Status status =
          CheckWeights(options, evaluators.front().num_parameters());
      !status.ok()) {
    loss_guard.release();
    return status;
  }
  Solve(options, evaluators, normalizers, loss_guard.release(), result);
  return Status();
}

std::string ToString(const ceres::IterationSummary& summary) {
  static const std::string kReportRowFormat =
      "{0: 4d}: f: {1:8e} d:{2: 3.2e} g:{3: 3.2e} h:{4: 3.2e} rho:{5: 3.2e} "
      "mu:{6: 3.2e} eta:{7: 3.2e} li:{8: 3d}";
  return fmt::format(fmt::runtime(kReportRowFormat), summary.iteration,
                     summary.cost, summary.cost_change,
                     summary.gradient_max_norm, summary.step_norm,
                     summary.relative_decrease, summary.trust_region_radius,
                     summary.eta, summary.linear_solver_iterations);
}

}  // namespace ann
}  // namespace kelvane

#include "lm/train_lm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <limits>
#include <numeric>
#include <random>
#include <thread>

#include <ceres/loss_function.h>

#include "ann/generic_evaluator.h"
#include "ann/network.h"
#include "ann/normalize_function.h"
#include "ann/train_ceres.h"
#include "lm/initialization.h"
#include "lm/levenberg_marquardt.h"
#include "lm/local_normal_equation_source.h"
#include "lm/penalized_normal_equation_source.h"
#include "parallel/thread_pool.h"

namespace kelvane {
namespace lm {
namespace {

using Clock = std::chrono::steady_clock;
using Net = LocalNormalEquationSource::Net;

// Standardisation of every input and of the targets from all samples.
Scaling StandardScaling(const TrainLMOptions& options) {
  const size_t n = options.layers[0];
  Scaling scaling;
  for (size_t i = 0; i < n; ++i) {
    const ann::NormalizeFunction f = ann::NormalizeFunction::Gaussian(
        options.inputs + i, options.num_samples, n);
    scaling.input_scale.push_back(f.scale);
    scaling.input_offset.push_back(f.offset);
  }
  const ann::NormalizeFunction t =
      ann::NormalizeFunction::Gaussian(options.targets, options.num_samples, 1);
  scaling.target_scale = t.scale;
  scaling.target_offset = t.offset;
  return scaling;
}

// Weights for raw inputs and targets from weights trained on scaled ones:
// the input maps fold into the first layer (NormalizeFunction::Apply), the
// inverse target map into the output layer.
std::vector<double> FoldScaling(const Net& net, const Scaling& scaling,
                                const Eigen::VectorXd& trained) {
  const std::vector<size_t> given(net.layers().begin(), net.layers().end() - 1);
  ann::GenericEvaluator<double> evaluator(given);
  evaluator.set_weights(trained.data());
  for (size_t i = 0; i < given[0]; ++i) {
    ann::NormalizeFunction f;
    f.scale = scaling.input_scale[i];
    f.offset = scaling.input_offset[i];
    f.Apply(i, &evaluator);
  }
  std::vector<double> flat = evaluator.weights();
  const size_t last = net.num_transitions() - 1;
  const double ts = scaling.target_scale;
  flat[net.bias_offset(last)] =
      (flat[net.bias_offset(last)] - scaling.target_offset) / ts;
  for (size_t k = net.weight_offset(last); k < flat.size(); ++k) flat[k] /= ts;
  return flat;
}

// The inverse of FoldScaling: a caller's weights in training units.
Eigen::VectorXd UnfoldScaling(const Net& net, const Scaling& scaling,
                              const std::vector<double>& raw) {
  Eigen::VectorXd w = Eigen::Map<const Eigen::VectorXd>(
      raw.data(), static_cast<Eigen::Index>(raw.size()));
  const size_t last = net.num_transitions() - 1;
  const double ts = scaling.target_scale;
  w[static_cast<Eigen::Index>(net.bias_offset(last))] =
      w[static_cast<Eigen::Index>(net.bias_offset(last))] * ts +
      scaling.target_offset;
  for (size_t k = net.weight_offset(last); k < raw.size(); ++k) {
    w[static_cast<Eigen::Index>(k)] *= ts;
  }
  // x = (x' - o) / s: W' = W / s column by column, b' = b - W' o.
  const auto rows = static_cast<Eigen::Index>(net.layers()[1]);
  const auto cols = static_cast<Eigen::Index>(net.layers()[0]);
  Eigen::Map<Eigen::MatrixXd> first(
      w.data() + net.weight_offset(0), rows, cols);
  Eigen::Map<Eigen::VectorXd> bias(w.data() + net.bias_offset(0), rows);
  for (Eigen::Index c = 0; c < cols; ++c) {
    first.col(c) /= scaling.input_scale[static_cast<size_t>(c)];
    bias -= first.col(c) * scaling.input_offset[static_cast<size_t>(c)];
  }
  return w;
}

const char* Describe(StopReason reason) {
  switch (reason) {
    case StopReason::kMaxIterations:
      return "maximum number of iterations reached";
    case StopReason::kTimeLimit:
      return "time limit reached";
    case StopReason::kTolerance:
      return "relative decrease of the objective below tol";
    case StopReason::kGradient:
      return "gradient below tolerance";
    case StopReason::kNoProgress:
      return "no step lowers the objective further (converged to working "
             "precision)";
    case StopReason::kCallback:
      return "stopped by the callback";
    case StopReason::kValidation:
      return "validation error did not improve by more than tol";
  }
  return "";
}

struct Outcome {
  Eigen::VectorXd weights;  // training units
  std::vector<IterationRecord> history;
  double cost = 0.0;
  double sum_squares = 0.0;
  double validation = std::numeric_limits<double>::quiet_NaN();
  StopReason reason = StopReason::kMaxIterations;
};

// 1 on every connection weight, 0 on the biases.
Eigen::VectorXd ConnectionMask(const Net& net) {
  Eigen::VectorXd mask = Eigen::VectorXd::Zero(
      static_cast<Eigen::Index>(net.num_parameters()));
  const std::vector<size_t>& sizes = net.layers();
  for (size_t t = 0; t < net.num_transitions(); ++t) {
    mask.segment(static_cast<Eigen::Index>(net.weight_offset(t)),
                 static_cast<Eigen::Index>(sizes[t] * sizes[t + 1]))
        .setOnes();
  }
  return mask;
}

// Everything the starts share, read-only while they run.
struct Problem {
  const TrainLMOptions* options;
  const Net* net;
  const Scaling* scaling;
  const ceres::LossFunction* loss;
  Clock::time_point begin;
  std::atomic<bool>* stop;
  const ExternalSamples* external;  // null: options' samples, local threads
};

// One start: Levenberg–Marquardt from its initial weights until a stop
// rule holds. emit(record) hands a record on; false stops the start.
template <typename Emit>
Outcome RunStart(const Problem& problem, size_t start, int threads,
                 Emit&& emit) {
  const TrainLMOptions& options = *problem.options;
  const Net& net = *problem.net;
  const Scaling& scaling = *problem.scaling;
  const size_t n = options.num_samples;
  const double units = scaling.target_scale * scaling.target_scale;

  parallel::ThreadPool pool(threads);
  std::unique_ptr<LocalNormalEquationSource> local;
  std::unique_ptr<LocalNormalEquationSource> local_held_out;
  NormalEquationSource* data = nullptr;
  NormalEquationSource* held_out = nullptr;
  if (problem.external != nullptr) {
    data = problem.external->training;
    held_out = problem.external->validation;
  } else {
    local = std::make_unique<LocalNormalEquationSource>(
        &net, options.inputs, options.targets, n, &scaling, problem.loss,
        &pool);
    data = local.get();
    if (options.num_validation > 0) {
      local_held_out = std::make_unique<LocalNormalEquationSource>(
          &net, options.validation_inputs, options.validation_targets,
          options.num_validation, &scaling, nullptr, &pool);
      held_out = local_held_out.get();
    }
  }
  PenalizedNormalEquationSource penalized(data, options.alpha,
                                          ConnectionMask(net));
  LevenbergMarquardtOptions lm_options;
  lm_options.marquardt_scaling = options.marquardt_scaling;
  LevenbergMarquardt lm(options.alpha > 0.0 ? &penalized : data, lm_options);
  const bool validating = held_out != nullptr && options.num_validation > 0;

  std::mt19937_64 rng;
  if (options.weights.empty()) {
    std::seed_seq seq{static_cast<uint32_t>(options.seed),
                      static_cast<uint32_t>(options.seed >> 32),
                      static_cast<uint32_t>(start)};
    rng.seed(seq);
    lm.SetWeights(InitialWeights(net, &rng));
  } else {
    lm.SetWeights(UnfoldScaling(net, scaling, options.weights));
  }

  // Subsets need the samples at hand.
  bool mini_batch =
      local && options.batch_size > 0 && options.batch_size < n;
  // Whether going from `before` to `after` (sums over `count` samples)
  // gained too little to go on.
  const auto Stalled = [&](double before, double after, double count) {
    const double gain = before - after;
    return options.relative_tolerance ? !(gain > options.tolerance * before)
                                      : !(gain > options.tolerance * count);
  };
  Outcome outcome;
  double at_validation = std::numeric_limits<double>::quiet_NaN();
  size_t since_validation_gain = 0;
  double validation_reference = 0.0;
  const auto record = [&](size_t iteration, const CostSummary& at,
                          const LevenbergMarquardt::StepReport& step) {
    IterationRecord r;
    r.iteration = iteration;
    r.start = start;
    r.mse = at.sum_squares / units / static_cast<double>(n);
    r.loss = at.cost / units / static_cast<double>(n);
    r.damping = lm.damping() < 0.0 ? 0.0 : lm.damping();
    r.gradient_norm = mini_batch ? 0.0 : lm.gradient_norm();
    r.step_norm = step.step_norm;
    r.rejections = step.rejections;
    r.seconds = std::chrono::duration<double>(Clock::now() - problem.begin)
                    .count();
    r.validation_mse = at_validation;
    outcome.history.push_back(r);
    return emit(r);
  };

  // The objective at the current point over all samples.
  const auto full_cost = [&]() -> CostSummary {
    if (mini_batch) return data->Cost(lm.weights().data());
    lm.Refresh();
    return {lm.cost(), lm.sum_squares(), n};
  };
  const auto keep = [&](const CostSummary& at) {
    outcome.weights = lm.weights();
    outcome.cost = at.cost;
    outcome.sum_squares = at.sum_squares;
    outcome.validation = at_validation;
  };
  // With validation samples the weights kept are those of the lowest
  // validation error, and a stall of it ends the start.
  const auto validate = [&](const CostSummary& at) {
    at_validation = held_out->Cost(lm.weights().data()).sum_squares / units /
                    static_cast<double>(options.num_validation);
    if (!(at_validation >= outcome.validation)) keep(at);
    const double standardized = at_validation * units;
    if (std::isinf(validation_reference) ||
        !Stalled(validation_reference, standardized, 1.0)) {
      validation_reference = standardized;
      since_validation_gain = 0;
    } else {
      ++since_validation_gain;
    }
  };
  CostSummary current = full_cost();
  if (validating) {
    validation_reference = std::numeric_limits<double>::infinity();
    validate(current);
  } else {
    keep(current);
  }
  std::vector<double> costs{current.cost};
  double best_pass = current.cost;
  if (!record(0, current, {})) {
    outcome.reason = StopReason::kCallback;
    return outcome;
  }

  std::vector<size_t> order(mini_batch ? n : 0);
  std::iota(order.begin(), order.end(), size_t{0});
  for (size_t iteration = 1;; ++iteration) {
    if (iteration > options.max_iterations) {
      outcome.reason = StopReason::kMaxIterations;
      break;
    }
    if (problem.stop->load()) {
      outcome.reason = StopReason::kCallback;
      break;
    }
    if (options.time_limit > 0.0 &&
        std::chrono::duration<double>(Clock::now() - problem.begin).count() >=
            options.time_limit) {
      outcome.reason = StopReason::kTimeLimit;
      break;
    }
    LevenbergMarquardt::StepReport step;
    if (mini_batch) {
      // One pass: LM steps on successive batches of a fresh shuffle, then
      // the objective over all samples; the best pass is kept.
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t first = 0; first < n; first += options.batch_size) {
        local->SetSubset(order.data() + first,
                         std::min(options.batch_size, n - first));
        lm.Invalidate();
        const LevenbergMarquardt::StepReport batch = lm.Step();
        step.rejections += batch.rejections;
        step.step_norm = std::max(step.step_norm, batch.step_norm);
        if (problem.stop->load()) break;
      }
      local->SetSubset(nullptr, 0);
      lm.Invalidate();
      current = full_cost();
      if (!validating && !(current.cost >= outcome.cost)) keep(current);
    } else {
      step = lm.Step();
      if (!step.accepted) {
        outcome.reason = StopReason::kNoProgress;
        break;
      }
      current = full_cost();
      if (!validating) keep(current);
    }
    if (validating) validate(current);
    // Mini-batch passes may raise the objective; the window looks at the
    // best one so far.
    best_pass = std::min(best_pass, current.cost);
    costs.push_back(mini_batch ? best_pass : current.cost);
    if (!record(iteration, current, step)) {
      outcome.reason = StopReason::kCallback;
      break;
    }
    if (validating && since_validation_gain >= options.tolerance_window) {
      outcome.reason = StopReason::kValidation;
      break;
    }
    if (!mini_batch && lm.gradient_norm() <=
                           options.gradient_tolerance * static_cast<double>(n)) {
      outcome.reason = StopReason::kGradient;
      break;
    }
    if (costs.size() > options.tolerance_window) {
      const double before = costs[costs.size() - 1 - options.tolerance_window];
      if (Stalled(before, costs.back(), static_cast<double>(n))) {
        if (!(mini_batch && options.polish)) {
          outcome.reason = StopReason::kTolerance;
          break;
        }
        // Mini-batch steps have done what they can: go on with full-batch
        // steps from the best pass.
        mini_batch = false;
        if (!validating) {
          lm.SetWeights(outcome.weights);
          costs.assign(1, outcome.cost);
        } else {
          costs.assign(1, current.cost);
        }
      }
    }
  }
  return outcome;
}

// Runs the starts on `runners` threads of `threads_each` pool threads while
// the calling thread hands their records to the callback.
std::vector<Outcome> RunConcurrently(const Problem& problem, size_t starts,
                                     size_t runners, int threads_each) {
  const TrainLMOptions& options = *problem.options;
  std::vector<Outcome> outcomes(starts);
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable answered;
  std::deque<IterationRecord> queue;
  size_t pushed = 0;
  size_t handled = 0;
  size_t running = runners;
  std::exception_ptr error;
  std::atomic<size_t> next{0};
  std::atomic<bool>& stop = *problem.stop;

  const auto runner = [&] {
    try {
      // Start 0 always runs, so there is a winner whenever a stop comes.
      for (size_t s; (s = next.fetch_add(1)) < starts && (s == 0 || !stop.load());) {
        outcomes[s] = RunStart(problem, s, threads_each,
                               [&](const IterationRecord& r) {
                                 // Waits for the callback's answer, so a
                                 // stop takes effect at once.
                                 std::unique_lock<std::mutex> lock(mutex);
                                 queue.push_back(r);
                                 const size_t mine = ++pushed;
                                 ready.notify_all();
                                 answered.wait(lock, [&] {
                                   return handled >= mine || stop.load();
                                 });
                                 return !stop.load();
                               });
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::current_exception();
      stop = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      --running;
    }
    ready.notify_all();
  };

  std::vector<std::thread> threads;
  const auto join = [&] {
    for (std::thread& t : threads) t.join();
    threads.clear();
  };
  try {
    for (size_t k = 0; k < runners; ++k) threads.emplace_back(runner);
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !queue.empty() || running == 0; });
      if (queue.empty()) break;
      const IterationRecord r = queue.front();
      queue.pop_front();
      lock.unlock();
      const bool go_on = !options.callback || options.callback(r);
      lock.lock();
      if (!go_on) stop = true;
      ++handled;
      answered.notify_all();
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    answered.notify_all();
    join();
    throw;
  }
  join();
  if (error) std::rethrow_exception(error);
  return outcomes;
}

bool AllFinite(const double* values, size_t count, size_t* bad) {
  for (size_t k = 0; k < count; ++k) {
    if (!std::isfinite(values[k])) {
      *bad = k;
      return false;
    }
  }
  return true;
}

Status Validate(const TrainLMOptions& options) {
  const std::vector<size_t>& layers = options.layers;
  if (layers.empty()) {
    return Status::InvalidArgument(
        "The layer list is empty: it must give at least the number of "
        "inputs");
  }
  if (layers[0] == 0) {
    return Status::InvalidArgument("The network needs at least one input");
  }
  if (options.num_samples == 0) {
    return Status::InvalidArgument("No samples: inputs and targets are empty");
  }
  if (options.num_threads < 1 || options.num_threads > ann::kMaxThreads) {
    return Status::InvalidArgument(
        "threads must be between 1 and {0}, got {1}", ann::kMaxThreads,
        options.num_threads);
  }
  if (options.num_starts == 0) {
    return Status::InvalidArgument("n_init must be at least 1");
  }
  if (!(options.loss_scale > 0.0) || !std::isfinite(options.loss_scale)) {
    return Status::InvalidArgument(
        "loss_scale must be a positive finite number, got {0}",
        options.loss_scale);
  }
  if (!(options.tolerance >= 0.0) || !(options.gradient_tolerance >= 0.0)) {
    return Status::InvalidArgument("tol must not be negative or NaN");
  }
  if (!(options.alpha >= 0.0) || !std::isfinite(options.alpha)) {
    return Status::InvalidArgument(
        "alpha must be a non-negative finite number, got {0}", options.alpha);
  }
  if (options.tolerance_window == 0) {
    return Status::InvalidArgument("n_iter_no_change must be at least 1");
  }
  if (std::isnan(options.time_limit)) {
    return Status::InvalidArgument("time_limit must not be NaN");
  }
  size_t bad = 0;
  if (!AllFinite(options.weights.data(), options.weights.size(), &bad)) {
    return Status::InvalidArgument(
        "weights contain NaN or infinity (index {0})", bad);
  }
  return Status();
}

// The samples in options: finite, validation samples included.
Status ValidateSamples(const TrainLMOptions& options) {
  const std::vector<size_t>& layers = options.layers;
  size_t bad = 0;
  if (!AllFinite(options.inputs, options.num_samples * layers[0], &bad)) {
    return Status::InvalidArgument(
        "inputs contain NaN or infinity (sample {0}, input {1})",
        bad / layers[0], bad % layers[0]);
  }
  if (!AllFinite(options.targets, options.num_samples, &bad)) {
    return Status::InvalidArgument(
        "targets contain NaN or infinity (sample {0})", bad);
  }
  if (options.num_validation > 0 &&
      !AllFinite(options.validation_inputs,
                 options.num_validation * layers[0], &bad)) {
    return Status::InvalidArgument(
        "validation inputs contain NaN or infinity (sample {0}, input {1})",
        bad / layers[0], bad % layers[0]);
  }
  if (options.num_validation > 0 &&
      !AllFinite(options.validation_targets, options.num_validation, &bad)) {
    return Status::InvalidArgument(
        "validation targets contain NaN or infinity (sample {0})", bad);
  }
  return Status();
}

}  // namespace

std::unique_ptr<ceres::LossFunction> MakeLoss(Loss loss, double scale) {
  switch (loss) {
    case Loss::kHuber:
      return std::make_unique<ceres::HuberLoss>(scale);
    case Loss::kSoftL1:
      return std::make_unique<ceres::SoftLOneLoss>(scale);
    case Loss::kCauchy:
      return std::make_unique<ceres::CauchyLoss>(scale);
    case Loss::kArctan:
      return std::make_unique<ceres::ArctanLoss>(scale);
    case Loss::kTukey:
      return std::make_unique<ceres::TukeyLoss>(scale);
    case Loss::kSquaredError:
      break;
  }
  return nullptr;
}

namespace {

// Options already validated.
Status Train(const TrainLMOptions& options, const Scaling& scaling,
             const ExternalSamples* external, TrainLMResult* result) {
  const Net net(options.layers);
  if (!options.weights.empty() &&
      options.weights.size() != net.num_parameters()) {
    return Status::InvalidArgument(
        "weights has {0} values, the network has {1} parameters",
        options.weights.size(), net.num_parameters());
  }

  const std::unique_ptr<ceres::LossFunction> loss =
      MakeLoss(options.loss, options.loss_scale);
  std::atomic<bool> stop{false};
  const Problem problem{&options, &net,         &scaling, loss.get(),
                        Clock::now(), &stop,    external};

  const size_t starts = options.weights.empty() ? options.num_starts : 1;
  const auto threads = static_cast<size_t>(options.num_threads);
  const size_t runners = external != nullptr ? 1 : std::min(starts, threads);
  const int threads_each = static_cast<int>(threads / runners);

  std::vector<Outcome> outcomes;
  if (runners == 1) {
    for (size_t s = 0; s < starts && !stop.load(); ++s) {
      outcomes.push_back(RunStart(problem, s, threads_each,
                                  [&](const IterationRecord& r) {
                                    if (options.callback &&
                                        !options.callback(r)) {
                                      stop = true;
                                    }
                                    return !stop.load();
                                  }));
    }
  } else {
    outcomes = RunConcurrently(problem, starts, runners, threads_each);
  }

  // Lowest objective (or validation error) wins; ties go to the lower
  // start. Starts never begun (a stop came first) have no history.
  const auto score = [&](const Outcome& o) {
    return options.num_validation > 0 ? o.validation : o.cost;
  };
  size_t best = 0;
  for (size_t s = 0; s < outcomes.size(); ++s) {
    if (outcomes[s].history.empty()) continue;
    if (outcomes[best].history.empty() ||
        score(outcomes[s]) < score(outcomes[best])) {
      best = s;
    }
  }
  Outcome& winner = outcomes[best];
  const double units = scaling.target_scale * scaling.target_scale;
  const double count = static_cast<double>(options.num_samples);
  result->weights = FoldScaling(net, scaling, winner.weights);
  result->history = std::move(winner.history);
  result->iterations =
      result->history.empty() ? 0 : result->history.back().iteration;
  result->best_start = best;
  result->mse = winner.sum_squares / units / count;
  result->loss = winner.cost / units / count;
  result->validation_mse = winner.validation;
  result->reason = winner.reason;
  result->message = Describe(winner.reason);
  return Status();
}

}  // namespace

Status TrainLM(const TrainLMOptions& options, TrainLMResult* result) {
  if (Status status = Validate(options); !status.ok()) return status;
  if (Status status = ValidateSamples(options); !status.ok()) return status;
  return Train(options, StandardScaling(options), nullptr, result);
}

Status TrainLM(const TrainLMOptions& options, const ExternalSamples& samples,
               TrainLMResult* result) {
  TrainLMOptions external = options;
  external.inputs = nullptr;
  external.targets = nullptr;
  external.num_samples = samples.num_samples;
  external.validation_inputs = nullptr;
  external.validation_targets = nullptr;
  external.num_validation = samples.validation ? samples.num_validation : 0;
  external.batch_size = 0;
  if (Status status = Validate(external); !status.ok()) return status;
  const size_t n = external.layers[0];
  if (samples.training == nullptr || samples.scaling.input_scale.size() != n ||
      samples.scaling.input_offset.size() != n) {
    return Status::InvalidArgument(
        "external samples need a training source and a scaling of every "
        "input");
  }
  return Train(external, samples.scaling, &samples, result);
}

}  // namespace lm
}  // namespace kelvane

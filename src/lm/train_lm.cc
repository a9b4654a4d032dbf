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
#include "common/all_finite.h"
#include "common/available_memory.h"
#include "lm/initialization.h"
#include "lm/levenberg_marquardt.h"
#include "lm/local_normal_equation_source.h"
#include "lm/penalized_normal_equation_source.h"
#include "lm/scaling.h"
#include "parallel/cancellation.h"
#include "parallel/thread_pool.h"

namespace kelvane {
namespace lm {
namespace {

using Net = LocalNormalEquationSource::Net;

struct Outcome {
  Eigen::VectorXd weights;  // training units
  std::vector<IterationRecord> history;
  double cost = std::numeric_limits<double>::quiet_NaN();
  double sum_squares = std::numeric_limits<double>::quiet_NaN();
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

// A sum of squares in training units as a mean in the targets' units.
double PerSample(const Scaling& scaling, double sum, size_t count) {
  const double ts = scaling.target_scale;
  return sum / ts / ts / static_cast<double>(count);
}

// Thrown when the objective over all samples is not finite: at the start,
// a loss scale or data beyond what double precision holds; later, data
// that changed during the run.
struct NonFiniteObjective {
  double cost;
  size_t iteration;
};

void CheckFinite(double cost, size_t iteration) {
  if (!std::isfinite(cost)) throw NonFiniteObjective{cost, iteration};
}

// Everything the starts share, read-only while they run.
struct Problem {
  const TrainLMOptions* options;
  const Net* net;
  const Scaling* scaling;
  const ceres::LossFunction* loss;
  parallel::Cancellation* cancel;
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
    std::vector<bool> informative(net.num_inputs());
    for (size_t i = 0; i < informative.size(); ++i) {
      informative[i] = scaling.informative(i);
    }
    lm.SetWeights(InitialWeights(net, &rng, informative));
  } else {
    lm.SetWeights(UnfoldScaling(net, scaling, options.weights));
  }
  // A stop takes effect between blocks of samples: the work in flight is
  // dropped and the weights kept so far stand (the start's own, with an
  // unknown objective, until it has been evaluated).
  if (local) local->set_cancellation(problem.cancel);
  if (local_held_out) local_held_out->set_cancellation(problem.cancel);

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
  outcome.weights = lm.weights();
  double at_validation = std::numeric_limits<double>::quiet_NaN();
  size_t since_validation_gain = 0;
  double validation_reference = 0.0;
  const auto record = [&](size_t iteration, const CostSummary& at,
                          const LevenbergMarquardt::StepReport& step) {
    IterationRecord r;
    r.iteration = iteration;
    r.start = start;
    r.mse = PerSample(scaling, at.sum_squares, n);
    r.loss = PerSample(scaling, at.cost, n);
    r.damping = lm.damping() < 0.0 ? 0.0 : lm.damping();
    r.gradient_norm = mini_batch ? 0.0 : lm.gradient_norm();
    r.step_norm = step.step_norm;
    r.rejections = step.rejections;
    r.seconds = problem.cancel->seconds();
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
    at_validation = PerSample(
        scaling, held_out->Cost(lm.weights().data()).sum_squares,
        options.num_validation);
    if (!(at_validation >= outcome.validation)) keep(at);
    const double standardized =
        at_validation * scaling.target_scale * scaling.target_scale;
    if (std::isinf(validation_reference) ||
        !Stalled(validation_reference, standardized, 1.0)) {
      validation_reference = standardized;
      since_validation_gain = 0;
    } else {
      ++since_validation_gain;
    }
  };
  try {
  CostSummary current = full_cost();
  CheckFinite(current.cost, 0);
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
    if (problem.cancel->cancelled()) throw parallel::Cancelled{};
    LevenbergMarquardt::StepReport step;
    if (mini_batch) {
      // One pass: LM steps on successive batches of a fresh shuffle, then
      // the objective over all samples; the best pass is kept.
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t first = 0; first < n; first += options.batch_size) {
        problem.cancel->ThrowIfCancelled();
        local->SetSubset(order.data() + first,
                         std::min(options.batch_size, n - first));
        lm.Invalidate();
        const LevenbergMarquardt::StepReport batch = lm.Step();
        step.rejections += batch.rejections;
        step.step_norm = std::max(step.step_norm, batch.step_norm);
      }
      local->SetSubset(nullptr, 0);
      lm.Invalidate();
      current = full_cost();
      CheckFinite(current.cost, iteration);
      if (!validating && !(current.cost >= outcome.cost)) keep(current);
    } else {
      step = lm.Step();
      if (!step.accepted) {
        // Trial points failing for non-finite objectives may mean data
        // that changed under the run: the current point tells.
        CheckFinite(data->Cost(lm.weights().data()).cost, iteration);
        outcome.reason = StopReason::kNoProgress;
        break;
      }
      current = full_cost();
      CheckFinite(current.cost, iteration);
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
  } catch (const parallel::Cancelled&) {
    // A start cut short before its first record has no history and cannot
    // win.
    outcome.reason = problem.cancel->requested() ? StopReason::kCallback
                                                 : StopReason::kTimeLimit;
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
  parallel::Cancellation& cancel = *problem.cancel;

  const auto runner = [&] {
    try {
      // Start 0 always runs, so there is a winner whenever a stop comes.
      for (size_t s;
           (s = next.fetch_add(1)) < starts && (s == 0 || !cancel.cancelled());) {
        outcomes[s] = RunStart(problem, s, threads_each,
                               [&](const IterationRecord& r) {
                                 // Waits for the callback's answer, so a
                                 // stop takes effect at once.
                                 std::unique_lock<std::mutex> lock(mutex);
                                 queue.push_back(r);
                                 const size_t mine = ++pushed;
                                 ready.notify_all();
                                 answered.wait(lock, [&] {
                                   return handled >= mine ||
                                          cancel.requested();
                                 });
                                 return !cancel.requested();
                               });
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::current_exception();
      cancel.Cancel();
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
      // Wakes to poll the interrupt while the runners work.
      while (!ready.wait_for(lock, std::chrono::milliseconds(20), [&] {
        return !queue.empty() || running == 0;
      })) {
        lock.unlock();
        const bool stopped = cancel.cancelled() && cancel.requested();
        lock.lock();
        if (stopped) answered.notify_all();
      }
      if (queue.empty()) break;
      const IterationRecord r = queue.front();
      queue.pop_front();
      lock.unlock();
      const bool go_on = !options.callback || options.callback(r);
      lock.lock();
      if (!go_on) cancel.Cancel();
      ++handled;
      answered.notify_all();
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      cancel.Cancel();
    }
    answered.notify_all();
    join();
    throw;
  }
  join();
  if (error) std::rethrow_exception(error);
  return outcomes;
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
  // The losses square the scale and divide by that square.
  if (!(options.loss_scale >= 1e-150 && options.loss_scale <= 1e150)) {
    return Status::InvalidArgument(
        "loss_scale must be between 1e-150 and 1e150, got {0}",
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

// How the starts share the threads: `runners` at a time, each on a pool of
// `threads_each`. Samples elsewhere take one start at a time.
struct StartPlan {
  size_t starts;
  size_t runners;
  int threads_each;
};

StartPlan Plan(const TrainLMOptions& options, bool external) {
  const size_t starts = options.weights.empty() ? options.num_starts : 1;
  const auto threads = static_cast<size_t>(options.num_threads);
  const size_t runners = external ? 1 : std::min(starts, threads);
  return {starts, runners, static_cast<int>(threads / runners)};
}

// The run's peak memory is its P x P matrices: per running start one
// accumulator per pool thread and the step's two (the answer of an
// external source and its copy instead of the accumulators). Refused, with
// the amount, when the machine has not that much free.
Status CheckMemory(const TrainLMOptions& options, const Net& net,
                   bool external) {
  const StartPlan plan = Plan(options, external);
  const double p = static_cast<double>(net.num_parameters());
  const double matrices =
      static_cast<double>(plan.runners) *
      (2.0 + (external ? 2.0 : static_cast<double>(plan.threads_each)));
  const double bytes = matrices * p * p * sizeof(double);
  const size_t available = AvailableMemory();
  if (available > 0 && bytes > static_cast<double>(available)) {
    return Status::ResourceExhausted(
        "training {0} weights needs about {1} for its normal equations "
        "({2} matrices of {0} x {0}), more than the {3} available; use a "
        "smaller network, fewer threads or fewer concurrent starts",
        net.num_parameters(), FormatBytes(bytes), matrices,
        FormatBytes(static_cast<double>(available)));
  }
  return Status();
}

// Squared errors in the targets' units must stay representable.
Status CheckTargetSpread(const Scaling& scaling) {
  const double spread = 1.0 / scaling.target_scale;
  if (!(spread <= 1e150)) {
    return Status::InvalidArgument(
        "the targets' standard deviation ({0:.3g}) is too large: their "
        "squared errors overflow double precision; rescale the targets",
        spread);
  }
  return Status();
}

// Runs every start (concurrently when threads allow) and returns their
// outcomes; a stop leaves starts never begun without history.
std::vector<Outcome> RunStarts(const Problem& problem) {
  const TrainLMOptions& options = *problem.options;
  parallel::Cancellation& cancel = *problem.cancel;
  const StartPlan plan = Plan(options, problem.external != nullptr);
  if (plan.runners > 1) {
    return RunConcurrently(problem, plan.starts, plan.runners,
                           plan.threads_each);
  }
  std::vector<Outcome> outcomes;
  for (size_t s = 0; s < plan.starts && (s == 0 || !cancel.cancelled());
       ++s) {
    outcomes.push_back(
        RunStart(problem, s, plan.threads_each, [&](const IterationRecord& r) {
          if (options.callback && !options.callback(r)) cancel.Cancel();
          return !cancel.requested();
        }));
  }
  return outcomes;
}

// Lowest objective (or validation error) wins; ties go to the lower start.
// Starts without history (never begun, or cut short before their first
// record) cannot win; when none has one, start 0's initial weights stand,
// with an unknown (NaN) objective.
size_t Winner(const std::vector<Outcome>& outcomes, bool validating) {
  const auto score = [&](const Outcome& o) {
    return validating ? o.validation : o.cost;
  };
  size_t best = 0;
  for (size_t s = 0; s < outcomes.size(); ++s) {
    if (outcomes[s].history.empty()) continue;
    if (outcomes[best].history.empty() ||
        score(outcomes[s]) < score(outcomes[best])) {
      best = s;
    }
  }
  return best;
}

// The winner in the caller's units; a failure when anything came out
// non-finite (data changed during the run, or magnitudes beyond double
// precision), since such weights are no fit at all.
Status WriteResult(const Net& net, const Scaling& scaling, size_t num_samples,
                   Outcome* winner, size_t best, TrainLMResult* result) {
  std::vector<double> weights = FoldScaling(net, scaling, winner->weights);
  const double mse = PerSample(scaling, winner->sum_squares, num_samples);
  const double loss = PerSample(scaling, winner->cost, num_samples);
  const bool evaluated = !winner->history.empty();
  if (!std::all_of(weights.begin(), weights.end(),
                   [](double w) { return std::isfinite(w); }) ||
      (evaluated && !(std::isfinite(mse) && std::isfinite(loss)))) {
    return Status::FailedPrecondition(
        "training ended with non-finite weights or error: the inputs or "
        "targets changed during the run, or their magnitudes are beyond "
        "double precision");
  }
  result->weights = std::move(weights);
  result->history = std::move(winner->history);
  result->iterations =
      result->history.empty() ? 0 : result->history.back().iteration;
  result->best_start = best;
  result->mse = mse;
  result->loss = loss;
  result->validation_mse = winner->validation;
  result->reason = winner->reason;
  result->message = Describe(winner->reason);
  return Status();
}

Status NonFiniteFailure(const TrainLMOptions& options,
                        const NonFiniteObjective& bad) {
  if (bad.iteration > 0) {
    return Status::FailedPrecondition(
        "the objective became non-finite ({0}) at iteration {1}: the inputs "
        "or targets changed during the run",
        bad.cost, bad.iteration);
  }
  if (options.loss == Loss::kSquaredError) {
    return Status::InvalidArgument(
        "the objective at the start is non-finite ({0}): the inputs' or "
        "targets' magnitudes are beyond double precision",
        bad.cost);
  }
  return Status::InvalidArgument(
      "the objective at the start is non-finite ({0}): loss_scale {1} does "
      "not suit targets of this magnitude",
      bad.cost, options.loss_scale);
}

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
  if (Status status = CheckTargetSpread(scaling); !status.ok()) return status;
  if (Status status = CheckMemory(options, net, external != nullptr);
      !status.ok()) {
    return status;
  }
  const std::unique_ptr<ceres::LossFunction> loss =
      MakeLoss(options.loss, options.loss_scale);
  parallel::Cancellation cancel(options.time_limit, options.interrupt);
  const Problem problem{&options, &net, &scaling, loss.get(), &cancel,
                        external};
  std::vector<Outcome> outcomes;
  try {
    outcomes = RunStarts(problem);
  } catch (const NonFiniteObjective& bad) {
    return NonFiniteFailure(options, bad);
  }
  const size_t best = Winner(outcomes, options.num_validation > 0);
  return WriteResult(net, scaling, options.num_samples, &outcomes[best], best,
                     result);
}

}  // namespace

Status TrainLM(const TrainLMOptions& options, TrainLMResult* result) {
  if (Status status = Validate(options); !status.ok()) return status;
  if (Status status = ValidateSamples(options); !status.ok()) return status;
  return Train(options,
               StandardScaling(options.inputs, options.targets,
                               options.num_samples, options.layers[0]),
               nullptr, result);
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

#include "lm/train_lm.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "common/all_finite.h"
#include "lm/concurrent_starts.h"
#include "lm/curvature.h"
#include "lm/evidence.h"
#include "lm/penalized_normal_equation_source.h"
#include "lm/start_sources.h"
#include "lm/start_trainer.h"
#include "lm/step_plan.h"
#include "parallel/cancellation.h"
#include "parallel/thread_limits.h"

namespace kelvane {
namespace lm {
namespace {

Status ValidateNetwork(const TrainLMOptions& options) {
  if (options.layers.empty()) {
    return Status::InvalidArgument(
        "The layer list is empty: it must give at least the number of "
        "inputs");
  }
  if (options.layers[0] == 0) {
    return Status::InvalidArgument("The network needs at least one input");
  }
  if (options.num_outputs == 0) {
    return Status::InvalidArgument("The network needs at least one output");
  }
  size_t bad = 0;
  if (!AllFinite(options.weights.data(), options.weights.size(), &bad)) {
    return Status::InvalidArgument(
        "weights contain NaN or infinity (index {0})", bad);
  }
  return Status();
}

// The settings, in the names of TrainLMOptions (callers from other
// languages check theirs in their own words first).
Status ValidateSettings(const TrainLMOptions& o) {
  if (o.num_threads < 1 || o.num_threads > parallel::kMaxThreads) {
    return Status::InvalidArgument(
        "TrainLMOptions::num_threads must be between 1 and {0}, got {1}",
        parallel::kMaxThreads, o.num_threads);
  }
  if (o.num_starts == 0 || o.tolerance_window == 0) {
    return Status::InvalidArgument(
        "TrainLMOptions::num_starts and tolerance_window must be at least 1");
  }
  // The losses square the scale and divide by that square.
  if (!(o.loss_scale >= 1e-150 && o.loss_scale <= 1e150)) {
    return Status::InvalidArgument(
        "TrainLMOptions::loss_scale must be between 1e-150 and 1e150, got {0}",
        o.loss_scale);
  }
  if (!(o.tolerance >= 0.0)) {
    return Status::InvalidArgument(
        "TrainLMOptions::tolerance must be a non-negative number");
  }
  if (!(o.likelihood_tolerance >= 0.0)) {
    return Status::InvalidArgument(
        "TrainLMOptions::likelihood_tolerance must be a non-negative number");
  }
  if (!(o.alpha >= 0.0 && std::isfinite(o.alpha))) {
    return Status::InvalidArgument(
        "TrainLMOptions::alpha must be a non-negative finite number, got {0}",
        o.alpha);
  }
  if (std::isnan(o.time_limit)) {
    return Status::InvalidArgument("TrainLMOptions::time_limit is NaN");
  }
  return Status();
}

Status Validate(const TrainLMOptions& options, double num_samples) {
  if (Status status = ValidateNetwork(options); !status.ok()) return status;
  if (!(num_samples > 0)) {
    return Status::InvalidArgument("No samples: inputs and targets are empty");
  }
  return ValidateSettings(options);
}

// Frequency weights of `count` samples (null: none), `what` naming them.
Status ValidateSampleWeights(const double* weights, size_t count,
                             const char* what) {
  if (weights == nullptr) return Status();
  for (size_t k = 0; k < count; ++k) {
    if (!(weights[k] >= 0.0 && std::isfinite(weights[k]))) {
      return Status::InvalidArgument(
          "{0} must be finite and not negative (sample {1}: {2})", what, k,
          weights[k]);
    }
  }
  if (!(TotalWeight(weights, count) > 0.0)) {
    return Status::InvalidArgument("{0} are all zero", what);
  }
  return Status();
}

// The samples at hand: finite, held-out ones included.
Status ValidateSamples(const LocalSamples& samples, size_t num_inputs,
                       size_t num_outputs) {
  size_t bad = 0;
  if (!AllFinite(samples.inputs, samples.num_samples * num_inputs, &bad)) {
    return Status::InvalidArgument(
        "inputs contain NaN or infinity (sample {0}, input {1})",
        bad / num_inputs, bad % num_inputs);
  }
  if (!AllFinite(samples.targets, samples.num_samples * num_outputs, &bad)) {
    return Status::InvalidArgument(
        "targets contain NaN or infinity (sample {0})", bad / num_outputs);
  }
  if (Status status = ValidateSampleWeights(
          samples.sample_weights, samples.num_samples, "sample weights");
      !status.ok()) {
    return status;
  }
  if (!AllFinite(samples.validation_inputs, samples.num_validation * num_inputs,
                 &bad)) {
    return Status::InvalidArgument(
        "validation inputs contain NaN or infinity (sample {0}, input {1})",
        bad / num_inputs, bad % num_inputs);
  }
  if (!AllFinite(samples.validation_targets,
                 samples.num_validation * num_outputs, &bad)) {
    return Status::InvalidArgument(
        "validation targets contain NaN or infinity (sample {0})",
        bad / num_outputs);
  }
  return ValidateSampleWeights(samples.validation_weights,
                               samples.num_validation,
                               "validation sample weights");
}

double TotalCount(const LocalSamples* local, const ExternalSamples* external) {
  return local != nullptr ? TotalWeight(*local) : external->num_samples;
}

double TotalCount(const TrainingRun& run) {
  return TotalCount(run.local, run.external);
}

// A robust loss compares residuals with its scale: one far from a
// target's spread makes it plain squared error or zero to working
// precision, and its objective meaningless.
Status CheckLossScale(const TrainLMOptions& options, const Scaling& scaling) {
  if (options.loss == Loss::kSquaredError) return Status();
  for (const double ts : scaling.target_scale) {
    const double relative = options.loss_scale * ts;
    if (relative >= 1e-8 && relative <= 1e8) continue;
    return Status::InvalidArgument(
        "loss_scale {0} is too far from the targets' standard deviation "
        "({1:.3g}) for the {2} loss to mean anything; use a value between "
        "{3:.3g} and {4:.3g}",
        options.loss_scale, 1.0 / ts, LossName(options.loss), 1e-8 / ts,
        1e8 / ts);
  }
  return Status();
}

// Squared errors in the targets' units must stay representable.
Status CheckTargetSpread(const Scaling& scaling) {
  for (const double ts : scaling.target_scale) {
    const double spread = 1.0 / ts;
    if (spread > 1e150) {
      return Status::InvalidArgument(
          "the targets' standard deviation ({0:.3g}) is too large: their "
          "squared errors overflow double precision; rescale the targets",
          spread);
    }
    // The noise variance and the intervals are kept in the targets' units:
    // below this their squares underflow to zero.
    if (spread < 1e-150) {
      return Status::InvalidArgument(
          "the targets' standard deviation ({0:.3g}) is too small: their "
          "squared errors underflow double precision; rescale the targets",
          spread);
    }
  }
  return Status();
}

size_t Winner(const std::vector<StartOutcome>& outcomes, bool validating);

// Records of starts run on the calling thread go straight to the callback;
// false from it stops the run.
StartTrainer::Emit CallbackEmit(const TrainingRun& run) {
  return [&run](const IterationRecord& r) {
    if (run.options->callback && !run.options->callback(r)) {
      run.cancel->Cancel();
    }
    return !run.cancel->requested();
  };
}

// Runs every start (concurrently when threads allow) and returns their
// outcomes; a stop leaves starts never begun without history.
std::vector<StartOutcome> RunAllStarts(const TrainingRun& run) {
  const TrainLMOptions& options = *run.options;
  parallel::Cancellation& cancel = *run.cancel;
  const StartPlan plan = PlanStarts(options, run.external != nullptr);
  if (plan.runners > 1) {
    return ConcurrentStarts(run, plan.starts, plan.runners, plan.threads_each)
        .Run();
  }
  const StartTrainer::Emit emit = CallbackEmit(run);
  std::vector<StartOutcome> outcomes;
  for (size_t s = 0; s < plan.starts && (s == 0 || !cancel.cancelled()); ++s) {
    outcomes.push_back(StartTrainer(run, s, plan.threads_each, emit).Run());
  }
  return outcomes;
}

bool Validating(const TrainingRun& run) {
  return run.local != nullptr ? run.local->num_validation > 0
                              : run.external->validation != nullptr &&
                                    run.external->num_validation > 0;
}

// A screened start is dropped once its objective (or validation error) at
// an iteration from kFirstComparison on is more than kBehind times the
// leading start's at the same iteration: an order of magnitude behind, it
// will not catch up within the screening, whereas starts a few times apart
// early on still overtake each other.
// Networks up to this many weights form JᵀJ for their intervals (P² to
// form once, P² per product after); larger ones take its products over the
// samples.
constexpr size_t kDenseCurvatureParameters = 2000;
constexpr size_t kFirstComparison = 3;
constexpr double kBehind = 10.0;

// What screening compares: the objective, or the validation error.
double Score(const IterationRecord& r, bool validating) {
  return validating ? r.validation_mse : r.loss;
}

std::vector<double> Scores(const std::vector<IterationRecord>& history,
                           bool validating) {
  std::vector<double> scores;
  for (const IterationRecord& r : history) {
    scores.push_back(Score(r, validating));
  }
  return scores;
}

// Screens start s (going on from `earlier`, if given) while it keeps up
// with the leader's scores; a start that falls clearly behind stops, its
// history cleared: it cannot win.
StartOutcome ScreenStart(const TrainingRun& run, size_t s,
                         const StartOutcome* earlier,
                         const std::vector<double>& leader,
                         std::vector<double>* own) {
  const bool validating = Validating(run);
  const StartTrainer::Emit callback = CallbackEmit(run);
  bool behind = false;
  const auto emit = [&](const IterationRecord& r) {
    if (!callback(r)) return false;
    own->push_back(Score(r, validating));
    behind = r.iteration >= kFirstComparison && r.iteration < leader.size() &&
             own->back() > kBehind * leader[r.iteration];
    return !behind;
  };
  StartOutcome outcome =
      StartTrainer(run, s, run.options->num_threads, emit, earlier).Run();
  if (behind) outcome.history.clear();
  return outcome;
}

// A start's outcome once it went on from `earlier`: the new one, or where
// it stopped before its weights were evaluated again, the earlier
// evaluation, cut for the reason it stopped.
void GoOn(StartOutcome* earlier, StartOutcome resumed) {
  if (resumed.output_squares.size() == 0) {
    earlier->reason = resumed.reason;
  } else {
    *earlier = std::move(resumed);
  }
}

// The starts screened one after another, each with every thread (so that
// the first makes progress as fast as a lone start would), and each
// dropped as soon as it falls clearly behind the leader. `outcomes` holds
// the starts of an earlier, narrower screening: those still going go on
// from where they stopped; those dropped or ended stay as they are.
std::vector<StartOutcome> ScreenStarts(const TrainingRun& run,
                                       std::vector<StartOutcome> outcomes) {
  const bool validating = Validating(run);
  std::vector<double> leader;  // the leading start's score per iteration
  if (!outcomes.empty()) {
    leader = Scores(outcomes[Winner(outcomes, validating)].history, validating);
  }
  for (size_t s = 0; s < run.options->num_starts; ++s) {
    // The first start always runs, so there is a winner whenever a stop
    // comes.
    if (!outcomes.empty() && run.cancel->cancelled()) break;
    const bool earlier = s < outcomes.size();
    if (earlier && (outcomes[s].history.empty() ||
                    outcomes[s].reason != StopReason::kMaxIterations)) {
      continue;
    }
    std::vector<double> own = earlier ? Scores(outcomes[s].history, validating)
                                      : std::vector<double>{};
    StartOutcome outcome =
        ScreenStart(run, s, earlier ? &outcomes[s] : nullptr, leader, &own);
    if (earlier) {
      GoOn(&outcomes[s], std::move(outcome));
    } else {
      outcomes.push_back(std::move(outcome));
    }
    if (Winner(outcomes, validating) == s) leader = std::move(own);
  }
  return outcomes;
}

// Screens `starts` starts for `iterations` each, going on from `outcomes`.
std::vector<StartOutcome> Screen(const TrainingRun& run, size_t starts,
                                 size_t iterations,
                                 std::vector<StartOutcome> outcomes) {
  TrainLMOptions screening = *run.options;
  screening.num_starts = starts;
  screening.max_iterations = iterations;
  TrainingRun screen_run = run;
  screen_run.options = &screening;
  return ScreenStarts(screen_run, std::move(outcomes));
}

// Whether the time left affords the wider screening, predicted from the
// time the first took (`spent`) for its planned work, and as much again
// for the leader to go on.
bool AffordsWidening(const TrainingRun& run, double spent) {
  const TrainLMOptions& o = *run.options;
  if (!(o.time_limit > 0.0)) return true;
  const auto work = [](size_t starts, size_t iterations) {
    return static_cast<double>(starts) * static_cast<double>(iterations);
  };
  const double narrow = work(o.num_starts, o.screen_iterations);
  const double wide =
      work(std::max(o.quiet_starts, o.num_starts), o.quiet_screen_iterations);
  const double more = spent * std::max(wide - narrow, 0.0) / narrow;
  return o.time_limit - run.cancel->seconds() > 2.0 * more;
}

// Whether the screening widens (TrainLMOptions::quiet_starts): asked for
// (more starts or iterations, fewer of neither), the leader shows little
// noise, and the time left affords it.
bool Widens(const TrainingRun& run, const std::vector<StartOutcome>& outcomes,
            double spent) {
  const TrainLMOptions& o = *run.options;
  const bool wider = o.quiet_starts > o.num_starts ||
                     o.quiet_screen_iterations > o.screen_iterations;
  if (!wider || o.quiet_starts < o.num_starts ||
      o.quiet_screen_iterations < o.screen_iterations ||
      o.quiet_screen_iterations >= o.max_iterations ||
      run.cancel->cancelled()) {
    return false;
  }
  const StartOutcome& leader = outcomes[Winner(outcomes, Validating(run))];
  const double residuals =
      TotalCount(run) * static_cast<double>(run.net->num_outputs());
  return !leader.history.empty() &&
         ShowsLittleNoise(leader.sum_squares, residuals) &&
         AffordsWidening(run, spent);
}

// The starts, screened when asked (more of them, longer, where the data
// show little noise: see Widens): a few iterations each, then the best
// goes on alone with all threads.
std::vector<StartOutcome> RunStarts(const TrainingRun& run) {
  const TrainLMOptions& options = *run.options;
  const bool screen = options.screen_iterations > 0 && options.num_starts > 1 &&
                      options.weights.empty() && !options.keep_starts &&
                      options.screen_iterations < options.max_iterations;
  if (!screen) return RunAllStarts(run);
  const double begun = run.cancel->seconds();
  std::vector<StartOutcome> outcomes =
      Screen(run, options.num_starts, options.screen_iterations, {});
  if (Widens(run, outcomes, run.cancel->seconds() - begun)) {
    outcomes = Screen(run, options.quiet_starts,
                      options.quiet_screen_iterations, std::move(outcomes));
  }
  const size_t best = Winner(outcomes, Validating(run));
  StartOutcome& leader = outcomes[best];
  if (leader.history.empty() || leader.reason != StopReason::kMaxIterations) {
    return outcomes;
  }
  if (run.cancel->cancelled()) {
    // Stopped before the leader went on: its screening's iteration limit
    // is not what ended the fit.
    leader.reason = run.cancel->requested() ? StopReason::kCallback
                                            : StopReason::kTimeLimit;
    return outcomes;
  }
  StartOutcome resumed =
      StartTrainer(run, best, options.num_threads, CallbackEmit(run), &leader)
          .Run();
  GoOn(&leader, std::move(resumed));
  // The others were only screened: the leader is the result, whatever the
  // objectives (under penalties chosen apart) say.
  for (size_t s = 0; s < outcomes.size(); ++s) {
    if (s != best) outcomes[s].history.clear();
  }
  return outcomes;
}

// Lowest objective (or validation error) wins; ties go to the lower start.
// Starts without history (never begun, or cut short before their first
// record) cannot win; when none has one, start 0's initial weights stand,
// with an unknown (NaN) objective.
size_t Winner(const std::vector<StartOutcome>& outcomes, bool validating) {
  const auto score = [&](const StartOutcome& o) {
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

// A start in the caller's units; false when anything came out non-finite
// (data changed during the run, or magnitudes beyond double precision),
// since such weights are no fit at all.
bool Folded(const TrainingRun& run, const StartOutcome& start,
            TrainedStart* out) {
  const Scaling& scaling = *run.scaling;
  const double num_samples = TotalCount(run);
  std::vector<double> weights = FoldScaling(*run.net, scaling, start.weights);
  const bool evaluated = !start.history.empty();
  const double unknown = std::numeric_limits<double>::quiet_NaN();
  const double mse =
      evaluated ? scaling.MeanInTargetUnits(start.output_squares, num_samples)
                : unknown;
  const double loss = evaluated
                          ? scaling.MeanInTargetUnits(
                                start.cost, start.output_cost, num_samples)
                          : unknown;
  if (!std::all_of(weights.begin(), weights.end(),
                   [](double w) { return std::isfinite(w); }) ||
      (evaluated && !(std::isfinite(mse) && std::isfinite(loss)))) {
    return false;
  }
  out->weights = std::move(weights);
  out->iterations = evaluated ? start.history.back().iteration : 0;
  out->mse = mse;
  out->loss = loss;
  out->effective_parameters = start.effective_parameters;
  out->reason = start.reason;
  return true;
}

Status NonFiniteResult() {
  return Status::FailedPrecondition(
      "training ended with non-finite weights or error: the inputs or "
      "targets changed during the run, or their magnitudes are beyond "
      "double precision");
}

// The winner in the caller's units.
Status WriteResult(const TrainingRun& run, StartOutcome* winner, size_t best,
                   TrainLMResult* result) {
  TrainedStart folded;
  if (!Folded(run, *winner, &folded)) return NonFiniteResult();
  result->weights = std::move(folded.weights);
  result->history = std::move(winner->history);
  result->iterations = folded.iterations;
  result->best_start = run.options->first_start + best;
  result->mse = folded.mse;
  result->loss = folded.loss;
  result->validation_mse = winner->validation;
  result->alpha = winner->penalty.size() > 0 ? winner->penalty.maxCoeff() : 0.0;
  result->linear_solver = run.linear_solver;
  result->effective_parameters = folded.effective_parameters;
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

// Whether a start's curvature is formed again at its end, for `wanted`
// (the uncertainty or the count of determined parameters).
bool WantsCurvature(const TrainingRun& run, const StartOutcome& start,
                    bool wanted) {
  return wanted && run.net->num_parameters() <= kMaxCovarianceParameters &&
         !start.history.empty() && start.reason != StopReason::kTimeLimit &&
         !run.cancel->requested();
}

bool WantsUncertainty(const TrainingRun& run, const StartOutcome& start) {
  return WantsCurvature(run, start, run.options->uncertainty);
}

// Weights of each output's rows that give every output the pooled noise
// (the mean of the outputs' sums of squares over its own), so that the
// curvature, and the intervals from it, follow each output's own noise;
// empty when there is no noise to pool.
std::vector<double> OutputPrecisions(const Eigen::VectorXd& squares) {
  const double mean = squares.mean();
  if (!(mean > 0.0) || !std::isfinite(mean)) return {};
  std::vector<double> precisions;
  for (const double s : squares) {
    precisions.push_back(s > 0.0 ? std::clamp(mean / s, 1e-6, 1e6) : 1e6);
  }
  return precisions;
}

// The penalised normal equations at a start's weights over all training
// samples (with several outputs, each output's rows weighted by
// OutputPrecisions), given to `use` with their source: JᵀJ formed where it
// is small enough (products with it are then cheap), else the gradient
// alone and products over the samples.
void WithCurvature(
    const TrainingRun& run, const StartOutcome& winner,
    const std::function<void(PenalizedNormalEquationSource& penalized,
                             const NormalEquations& equations)>& use) {
  const TrainLMOptions& options = *run.options;
  parallel::ThreadPool pool(run.external != nullptr ? 1 : options.num_threads);
  const StartSources sources =
      run.external != nullptr ? StartSources(*run.external)
                              : StartSources(*run.local, run.net, run.scaling,
                                             run.loss, &pool, nullptr);
  PenalizedNormalEquationSource penalized(sources.training(), 0.0,
                                          ConnectionMask(*run.net));
  if (winner.penalty.size() > 0) penalized.set_penalty(winner.penalty);
  // The weights change JᵀJ alone: the sums of squares stay unweighted.
  if (run.net->num_outputs() > 1) {
    penalized.set_output_weights(
        OutputPrecisions(penalized.Cost(winner.weights.data()).output_squares));
  }
  NormalEquations equations;
  if (run.net->num_parameters() <= kDenseCurvatureParameters) {
    penalized.Evaluate(winner.weights.data(), &equations);
  } else {
    penalized.EvaluateGradient(winner.weights.data(), &equations);
  }
  use(penalized, equations);
}

// The curvature at a start's weights (see WithCurvature); the uncertainty
// stays empty when it cannot be inverted.
void CurvatureUncertainty(const TrainingRun& run, const StartOutcome& winner,
                          Uncertainty* out) {
  const double* weights = winner.weights.data();
  WithCurvature(
      run, winner,
      [&](PenalizedNormalEquationSource& penalized,
          const NormalEquations& equations) {
        const CurvatureProduct product = [&](const Eigen::VectorXd& v,
                                             Eigen::VectorXd* result) {
          if (!equations.matrix_free()) {
            *result = equations.jtj.selfadjointView<Eigen::Lower>() * v;
            return;
          }
          result->resize(v.size());
          penalized.Product(weights, v.data(), result->data());
        };
        if (!ComputeUncertainty(*run.net, *run.scaling, equations, product,
                                penalized.penalty(), TotalCount(run), out)) {
          *out = Uncertainty();
        }
      });
}

// γ alone at a start's weights (see count_parameters): the trace of the
// hat matrix, from the diagonal of the curvature's inverse; NaN where JᵀJ
// is not formed, cannot be factored or the time limit stops its forming.
double CountedParameters(const TrainingRun& run, const StartOutcome& winner) {
  double counted = std::numeric_limits<double>::quiet_NaN();
  try {
    WithCurvature(
        run, winner,
        [&](PenalizedNormalEquationSource& penalized,
            const NormalEquations& equations) {
          Curvature curvature;
          if (equations.matrix_free() || !curvature.Factor(equations.jtj)) {
            return;
          }
          counted = DeterminedParameters(penalized.penalty(),
                                         curvature.InverseDiagonal())
                        .sum();
        });
  } catch (const parallel::Cancelled&) {
  }
  return counted;
}

// As CurvatureUncertainty; an external source that gives up for the time
// limit (the deadline passed after the start ended) leaves it empty too.
void StartUncertainty(const TrainingRun& run, const StartOutcome& winner,
                      Uncertainty* out) {
  try {
    CurvatureUncertainty(run, winner, out);
  } catch (const parallel::Cancelled&) {
    *out = Uncertainty();
  }
}

// Every start that was evaluated, in the caller's units, with its
// uncertainty where the winner's would be computed.
Status KeepStarts(const TrainingRun& run,
                  const std::vector<StartOutcome>& outcomes,
                  std::vector<TrainedStart>* out) {
  for (const StartOutcome& start : outcomes) {
    if (start.history.empty()) continue;
    TrainedStart kept;
    if (!Folded(run, start, &kept)) return NonFiniteResult();
    if (WantsUncertainty(run, start)) {
      StartUncertainty(run, start, &kept.uncertainty);
      if (!kept.uncertainty.noise_variance.empty()) {
        kept.effective_parameters = kept.uncertainty.effective_parameters;
      }
    }
    out->push_back(std::move(kept));
  }
  return Status();
}

// A prior of the network's size, finite.
Status CheckPrior(const TrainLMOptions& options, size_t num_parameters) {
  const size_t p = options.prior_center.size();
  if (p == 0 && options.prior_gradient.empty() &&
      options.prior_precision.empty()) {
    return Status();
  }
  const size_t precision = options.prior_precision.size();
  if (p != num_parameters || options.prior_gradient.size() != p ||
      (precision != p && precision != p * p)) {
    return Status::InvalidArgument(
        "the prior must give a center and a gradient of {0} values and a "
        "precision of {0} or {0}² values",
        num_parameters);
  }
  size_t bad = 0;
  if (!AllFinite(options.prior_center.data(), p, &bad) ||
      !AllFinite(options.prior_gradient.data(), p, &bad) ||
      !AllFinite(options.prior_precision.data(), precision, &bad)) {
    return Status::InvalidArgument("the prior contains NaN or infinity");
  }
  return Status();
}

// The initial weights and the prior fit the network; the targets and the
// loss's scale can be trained on.
Status CheckStart(const TrainLMOptions& options, const Scaling& scaling,
                  size_t num_parameters) {
  if (!options.weights.empty() && options.weights.size() != num_parameters) {
    return Status::InvalidArgument(
        "weights has {0} values, the network has {1} parameters",
        options.weights.size(), num_parameters);
  }
  if (Status status = CheckPrior(options, num_parameters); !status.ok()) {
    return status;
  }
  if (Status status = CheckTargetSpread(scaling); !status.ok()) return status;
  return CheckLossScale(options, scaling);
}

// Options and samples already validated; exactly one of local and external
// is given.
Status Train(const TrainLMOptions& options, const Scaling& scaling,
             const LocalSamples* local, const ExternalSamples* external,
             TrainLMResult* result) {
  const ScaledNet net(options.layers, options.num_outputs);
  if (Status status = CheckStart(options, scaling, net.num_parameters());
      !status.ok()) {
    return status;
  }
  const double total = TotalCount(local, external);
  if (Status status = CheckMemory(options, total, external != nullptr);
      !status.ok()) {
    return status;
  }
  const std::unique_ptr<RobustLoss> loss =
      MakeLoss(options.loss, options.loss_scale);
  parallel::Cancellation cancel(options.time_limit, options.interrupt);
  const LinearSolver solver =
      ChooseLinearSolver(options, total, external != nullptr).solver;
  const TrainingRun run{&options, &net,  &scaling, loss.get(),
                        &cancel,  local, external, solver};
  std::vector<StartOutcome> outcomes;
  try {
    outcomes = RunStarts(run);
  } catch (const NonFiniteObjective& bad) {
    return NonFiniteFailure(options, bad);
  }
  const size_t best = Winner(outcomes, Validating(run));
  if (options.keep_starts) {
    if (Status status = KeepStarts(run, outcomes, &result->starts);
        !status.ok()) {
      return status;
    }
  }
  const bool uncertain = WantsUncertainty(run, outcomes[best]);
  if (uncertain && options.keep_starts) {
    // Kept already: the winner is among the evaluated starts.
    const auto before = std::count_if(
        outcomes.begin(), outcomes.begin() + static_cast<std::ptrdiff_t>(best),
        [](const StartOutcome& o) { return !o.history.empty(); });
    result->uncertainty =
        result->starts[static_cast<size_t>(before)].uncertainty;
  } else if (uncertain) {
    StartUncertainty(run, outcomes[best], &result->uncertainty);
  }
  // Counted before WriteResult hands the winner's history on.
  const bool counts = !uncertain && WantsCurvature(run, outcomes[best],
                                                   options.count_parameters);
  const double counted = counts ? CountedParameters(run, outcomes[best]) : 0.0;
  if (Status status = WriteResult(run, &outcomes[best], best, result);
      !status.ok()) {
    return status;
  }
  if (uncertain && !result->uncertainty.noise_variance.empty()) {
    result->effective_parameters = result->uncertainty.effective_parameters;
  } else if (counts) {
    result->effective_parameters = counted;
  }
  return Status();
}

// A given scaling covers every input and output with finite values.
Status CheckScalingSizes(const Scaling& scaling, size_t num_inputs,
                         size_t num_outputs) {
  const auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(),
                       [](double x) { return std::isfinite(x); });
  };
  if (scaling.input_scale.size() != num_inputs ||
      scaling.input_offset.size() != num_inputs ||
      scaling.target_scale.size() != num_outputs ||
      scaling.target_offset.size() != num_outputs ||
      !finite(scaling.input_scale) || !finite(scaling.input_offset) ||
      !finite(scaling.target_scale) || !finite(scaling.target_offset)) {
    return Status::InvalidArgument(
        "the scaling must give finite values for every input and output");
  }
  return Status();
}

}  // namespace

Status TrainLM(const TrainLMOptions& options, const LocalSamples& samples,
               TrainLMResult* result) {
  if (Status status = Validate(options, samples.num_samples); !status.ok()) {
    return status;
  }
  const size_t n = options.layers[0];
  if (Status status = ValidateSamples(samples, n, options.num_outputs);
      !status.ok()) {
    return status;
  }
  if (samples.scaling != nullptr) {
    if (Status status =
            CheckScalingSizes(*samples.scaling, n, options.num_outputs);
        !status.ok()) {
      return status;
    }
    return Train(options, *samples.scaling, &samples, nullptr, result);
  }
  return Train(
      options,
      StandardScaling(samples.inputs, samples.targets, samples.num_samples, n,
                      options.num_outputs, samples.sample_weights,
                      options.two_valued_by_gap),
      &samples, nullptr, result);
}

Status TrainLM(const TrainLMOptions& options, const ExternalSamples& samples,
               TrainLMResult* result) {
  if (Status status = Validate(options, samples.num_samples); !status.ok()) {
    return status;
  }
  const size_t n = options.layers[0];
  if (samples.training == nullptr) {
    return Status::InvalidArgument("external samples need a training source");
  }
  if (Status status =
          CheckScalingSizes(samples.scaling, n, options.num_outputs);
      !status.ok()) {
    return status;
  }
  return Train(options, samples.scaling, nullptr, &samples, result);
}

}  // namespace lm
}  // namespace kelvane

#include "lm/start_trainer.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "lm/initialization.h"
#include "lm/train_lm.h"

namespace kelvane {
namespace lm {
namespace {

// A start ends when the largest gradient entry per residual (training
// units) is at most this.
constexpr double kGradientTolerance = 1e-18;

void CheckFinite(double cost, size_t iteration) {
  if (!std::isfinite(cost)) throw NonFiniteObjective{cost, iteration};
}

StartSources MakeSources(const TrainingRun& run, parallel::ThreadPool* pool) {
  if (run.external != nullptr) return StartSources(*run.external);
  return StartSources(*run.local, run.net, run.scaling, run.loss, pool,
                      run.cancel);
}

LevenbergMarquardtOptions StepOptions(const TrainingRun& run) {
  LevenbergMarquardtOptions step;
  step.linear_solver = run.linear_solver;
  return step;
}

// The likelihood rule's least sample weight. Its threshold is fixed in
// nats, so the share of the objective it lets go grows as 1/N: on a few
// hundred samples it stopped fits (and the penalty's cross-validation
// folds) before they settled, 0.02 of held-out R² short on two of five such
// tables; from about a thousand on it cost nothing measurable.
constexpr double kLikelihoodRuleSamples = 1000.0;

// Mini-batch passes go on past one that does not lower the objective only
// while their residuals (on standardised targets) are under this share of
// the targets' variance and still gain more than the likelihood rule's
// threshold: a fit whose residuals stay far above that share meets noise
// (real tables, Friedman's surface with unit noise: the first such pass
// hands over, as full steps gain the rest sooner); on a nearly noiseless
// surface, further passes are what carries a start out of a poor minimum
// that full steps settle in. The same share tells where the screening of
// starts widens (TrainLMOptions::quiet_starts).
constexpr double kSignalShare = 0.01;

// See CurvatureStride.
constexpr size_t kRowsPerWeight = 5;
constexpr size_t kMaxCurvatureStride = 3;

}  // namespace

bool ShowsLittleNoise(double sum_squares, double residuals) {
  return sum_squares < kSignalShare * residuals;
}

size_t CurvatureStride(size_t samples, size_t parameters) {
  const size_t stride =
      samples / (kRowsPerWeight * std::max<size_t>(parameters, 1));
  return std::clamp<size_t>(stride, 1, kMaxCurvatureStride);
}

BatchSplit::BatchSplit(size_t rows, size_t size) {
  size = std::max<size_t>(size, 1);
  count = std::max<size_t>(1, rows / size + (rows % size != 0 ? 1 : 0));
  base_ = rows / count;
  extra_ = rows % count;
}

QuadraticPrior PriorOf(const TrainLMOptions& options) {
  QuadraticPrior prior;
  if (options.prior_center.empty()) return prior;
  const auto p = static_cast<Eigen::Index>(options.prior_center.size());
  const auto vector = [](const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(
        v.data(), static_cast<Eigen::Index>(v.size()));
  };
  prior.center = vector(options.prior_center);
  prior.gradient = vector(options.prior_gradient);
  if (static_cast<Eigen::Index>(options.prior_precision.size()) == p) {
    prior.diagonal = vector(options.prior_precision);
  } else {
    prior.precision =
        Eigen::Map<const Eigen::MatrixXd>(options.prior_precision.data(), p, p);
  }
  return prior;
}

StartTrainer::StartTrainer(const TrainingRun& run, size_t start, int threads,
                           Emit emit, const StartOutcome* resume)
    : run_(run),
      options_(*run.options),
      start_(run.options->first_start + start),
      emit_(std::move(emit)),
      pool_(threads),
      sources_(MakeSources(run, &pool_)),
      penalized_(sources_.training(), options_.alpha, ConnectionMask(*run.net)),
      objective_(options_.alpha > 0.0 || options_.auto_alpha ||
                         !options_.prior_center.empty()
                     ? static_cast<NormalEquationSource*>(&penalized_)
                     : sources_.training()),
      lm_(objective_, StepOptions(run)),
      evidence_(run.net, &penalized_.mask(),
                sources_.total_weight() *
                    static_cast<double>(run.net->num_outputs())),
      validating_(sources_.validation() != nullptr),
      phase_(sources_.batches() && options_.batch_size > 0 &&
                     options_.batch_size < sources_.num_samples()
                 ? Phase::kMiniBatches
                 : Phase::kFullSteps) {
  penalized_.set_prior(PriorOf(options_));
  lm_.SetWeights(InitialWeights(resume));
  if (resume != nullptr) {
    if (resume->penalty.size() > 0) penalized_.set_penalty(resume->penalty);
    outcome_.history = resume->history;
    first_iteration_ = resume->history.back().iteration + 1;
  }
  // Until the start is evaluated, a stop leaves it with its own weights and
  // an unknown objective.
  outcome_.weights = lm_.weights();
  if (phase_ == Phase::kMiniBatches) {
    order_.resize(sources_.num_samples());
    std::iota(order_.begin(), order_.end(), size_t{0});
  }
}

Eigen::VectorXd StartTrainer::InitialWeights(const StartOutcome* resume) {
  const ScaledNet& net = *run_.net;
  if (!options_.weights.empty()) {
    return UnfoldScaling(net, *run_.scaling, options_.weights);
  }
  std::seed_seq seq{static_cast<uint32_t>(options_.seed),
                    static_cast<uint32_t>(options_.seed >> 32),
                    static_cast<uint32_t>(start_)};
  rng_.seed(seq);
  if (resume != nullptr) return resume->weights;
  std::vector<bool> informative(net.num_inputs());
  for (size_t i = 0; i < informative.size(); ++i) {
    informative[i] = run_.scaling->informative(i);
  }
  return lm::InitialWeights(net, &rng_, informative);
}

StartOutcome StartTrainer::Run() {
  try {
    // Here rather than on construction: an external source may give up
    // on the thinning's weights for the time limit.
    if (phase_ == Phase::kFullSteps) ThinCurvature();
    if (!IterationZero(first_iteration_ == 1)) {
      Stop(StopReason::kCallback);
      return std::move(outcome_);
    }
    for (size_t iteration = first_iteration_; !Iterate(iteration);
         ++iteration) {
    }
  } catch (const parallel::Cancelled&) {
    // Not asked to stop: the time limit, perhaps on an external source's
    // own clock, which gave up; no later start may ask it again.
    if (!run_.cancel->requested()) run_.cancel->Expire();
    Stop(run_.cancel->requested() ? StopReason::kCallback
                                  : StopReason::kTimeLimit);
  }
  return std::move(outcome_);
}

bool StartTrainer::Iterate(size_t iteration) {
  IterationEnd end;
  end.beyond_limit = iteration > options_.max_iterations;
  if (end.beyond_limit) return StopRuleHolds(end);
  run_.cancel->ThrowIfCancelled();
  const LevenbergMarquardt::StepReport step = phase_ == Phase::kMiniBatches
                                                  ? MiniBatchPass(iteration)
                                                  : FullStep(iteration);
  // No step lowers the objective: at a minimum for this penalty, which a
  // new one may move.
  end.stuck = phase_ == Phase::kFullSteps && !step.accepted && !UpdatePenalty();
  if (end.stuck) return StopRuleHolds(end);
  if (validating_) TrackValidation(current_);
  // Mini-batch passes may raise the objective; the window looks at the best
  // one so far.
  pass_gained_ = current_.cost < best_pass_;
  best_pass_ = std::min(best_pass_, current_.cost);
  costs_.push_back(phase_ == Phase::kMiniBatches ? best_pass_ : current_.cost);
  end.callback_stop = !Record(iteration, step);
  if (!end.callback_stop && step.accepted) UpdatePenalty();
  return StopRuleHolds(end);
}

bool StartTrainer::StopRuleHolds(const IterationEnd& end) {
  if (end.beyond_limit) return Stop(StopReason::kMaxIterations);
  if (end.stuck) return Stop(StopReason::kNoProgress);
  if (end.callback_stop) return Stop(StopReason::kCallback);
  if (ValidationStalled()) return Stop(StopReason::kValidation);
  // A pass that does not lower the objective over all samples gains less
  // than its batches' noise, unless the data show little noise and the
  // passes still gain (see PassesGaining): full steps (each cheaper than a
  // pass, its curvature thinned) take over from the best pass.
  if (phase_ == Phase::kMiniBatches) {
    if ((!pass_gained_ && !PassesGaining()) || ObjectiveStalled()) {
      SwitchToPolishing();
    }
    return false;
  }
  // Converged: a chosen penalty is re-estimated at the minimum it gave;
  // only then does the start end.
  const bool gradient = GradientVanished();
  if (!gradient && !ObjectiveStalled()) return false;
  if (UpdatePenalty()) return false;
  return Stop(gradient ? StopReason::kGradient : StopReason::kTolerance);
}

bool StartTrainer::Stop(StopReason reason) {
  outcome_.reason = reason;
  return true;
}

bool StartTrainer::IterationZero(bool record) {
  current_ = FullCost();
  CheckFinite(current_.cost, 0);
  if (validating_) {
    TrackValidation(current_);
  } else {
    Keep(current_);
  }
  costs_.assign(1, current_.cost);
  best_pass_ = current_.cost;
  return !record || Record(0, {});
}

LevenbergMarquardt::StepReport StartTrainer::MiniBatchPass(size_t iteration) {
  LevenbergMarquardt::StepReport pass;
  const size_t n = sources_.num_samples();
  std::shuffle(order_.begin(), order_.end(), rng_);
  const BatchSplit split(n, options_.batch_size);
  for (size_t b = 0; b < split.count; ++b) {
    run_.cancel->ThrowIfCancelled();
    const size_t first = split.begin(b);
    sources_.SetBatch(order_.data() + first, split.begin(b + 1) - first);
    lm_.Invalidate();
    const LevenbergMarquardt::StepReport batch = lm_.Step();
    pass.rejections += batch.rejections;
    pass.step_norm = std::max(pass.step_norm, batch.step_norm);
  }
  sources_.SetBatch(nullptr, 0);
  lm_.Invalidate();
  current_ = FullCost();
  CheckFinite(current_.cost, iteration);
  // NaN-safe: a pass is kept unless it is known to be no better.
  if (!validating_ && !(current_.cost >= outcome_.cost)) Keep(current_);
  return pass;
}

LevenbergMarquardt::StepReport StartTrainer::FullStep(size_t iteration) {
  const LevenbergMarquardt::StepReport step = lm_.Step();
  if (!step.accepted) {
    // Trial points failing for non-finite objectives may mean data that
    // changed under the run: the current point tells.
    CheckFinite(sources_.training()->Cost(lm_.weights().data()).cost,
                iteration);
    return step;
  }
  current_ = FullCost();
  CheckFinite(current_.cost, iteration);
  if (!validating_) Keep(current_);
  return step;
}

CostSummary StartTrainer::FullCost() {
  // Between passes the equations of the last batch are stale: the
  // objective is asked directly.
  if (phase_ == Phase::kMiniBatches) {
    return objective_->Cost(lm_.weights().data());
  }
  lm_.Refresh();
  CostSummary summary = lm_.summary();
  summary.count = sources_.num_samples();
  return summary;
}

void StartTrainer::Keep(const CostSummary& at) {
  outcome_.weights = lm_.weights();
  outcome_.cost = at.cost;
  outcome_.sum_squares = at.sum_squares;
  outcome_.output_cost = at.output_cost;
  outcome_.output_squares = at.output_squares;
  outcome_.validation = at_validation_;
  outcome_.penalty = penalized_.penalty();
  outcome_.effective_parameters = effective_parameters_;
}

bool StartTrainer::UpdatePenalty() {
  if (!options_.auto_alpha || phase_ != Phase::kFullSteps) return false;
  Evidence::Update update;
  if (!evidence_.Reestimate(lm_.equations(), penalized_.penalty(),
                            lm_.weights(), &update)) {
    return false;
  }
  effective_parameters_ = update.effective_parameters;
  const double before = lm_.cost();
  lm_.RewriteEquations([&](NormalEquations* equations) {
    penalized_.ChangePenalty(update.penalty, lm_.weights().data(), equations);
  });
  current_.cost = lm_.cost();
  if (!validating_) Keep(current_);
  // Training on under the new penalty can gain about what the change
  // shifted the objective by here: a shift the stop rule would not count
  // as progress leaves the penalty settled, and the start free to end.
  const double high = std::max(before, current_.cost);
  const double low = std::min(before, current_.cost);
  const bool moved = update.moved &&
                     !GainTooSmall(high, low, residual_count()) &&
                     !LikelihoodGainSmall(high, low, 1.0);
  if (moved) costs_.assign(1, current_.cost);
  return moved;
}

void StartTrainer::TrackValidation(const CostSummary& at) {
  const Scaling& scaling = *run_.scaling;
  const CostSummary held = sources_.validation()->Cost(lm_.weights().data());
  const double count = sources_.num_validation();
  at_validation_ = scaling.MeanInTargetUnits(held.output_squares, count);
  // NaN-safe: kept unless known to be no better.
  if (!(at_validation_ >= outcome_.validation)) Keep(at);
  // The mean over outputs of each one's error on standardised targets.
  const double standardized =
      scaling.num_outputs() == 1
          ? at_validation_ * scaling.target_scale[0] * scaling.target_scale[0]
          : held.sum_squares / count /
                static_cast<double>(scaling.num_outputs());
  if (std::isinf(validation_reference_) ||
      !GainTooSmall(validation_reference_, standardized, 1.0)) {
    validation_reference_ = standardized;
    since_validation_gain_ = 0;
  } else {
    ++since_validation_gain_;
  }
}

void StartTrainer::ThinCurvature() {
  objective_->set_curvature_stride(
      CurvatureStride(sources_.num_samples(), run_.net->num_parameters()));
}

void StartTrainer::SwitchToPolishing() {
  phase_ = Phase::kFullSteps;
  ThinCurvature();
  if (!validating_) lm_.SetWeights(outcome_.weights);
  // At the point full steps start from (the equations the first step
  // needs): a penalty re-estimated before any step is accepted keeps it.
  current_ = FullCost();
  costs_.assign(1, current_.cost);
}

bool StartTrainer::Record(size_t iteration,
                          const LevenbergMarquardt::StepReport& step) {
  const Scaling& scaling = *run_.scaling;
  const double n = sources_.total_weight();
  IterationRecord r;
  r.iteration = iteration;
  r.start = start_;
  r.mse = scaling.MeanInTargetUnits(current_.output_squares, n);
  r.loss = scaling.MeanInTargetUnits(current_.cost, current_.output_cost, n);
  r.damping = lm_.damping();
  // A pass's last batch says nothing of the gradient over all samples.
  r.gradient_norm = phase_ == Phase::kMiniBatches ? 0.0 : lm_.gradient_norm();
  r.step_norm = step.step_norm;
  r.rejections = step.rejections;
  r.seconds = run_.cancel->seconds();
  r.validation_mse = at_validation_;
  outcome_.history.push_back(r);
  return emit_(r);
}

bool StartTrainer::ValidationStalled() const {
  return validating_ && since_validation_gain_ >= options_.tolerance_window;
}

bool StartTrainer::GradientVanished() const {
  return phase_ == Phase::kFullSteps &&
         lm_.gradient_norm() <= kGradientTolerance * residual_count();
}

bool StartTrainer::ObjectiveStalled() const {
  const size_t window = options_.tolerance_window;
  if (costs_.size() <= window) return false;
  const double before = costs_[costs_.size() - 1 - window];
  return GainTooSmall(before, costs_.back(), residual_count()) ||
         (phase_ == Phase::kFullSteps &&
          LikelihoodGainSmall(before, costs_.back(),
                              static_cast<double>(window)));
}

bool StartTrainer::PassesGaining() const {
  // costs_[0] is the start's own point: the passes' best from the first on.
  const size_t passes = costs_.size() - 1;
  const bool signal = ShowsLittleNoise(current_.sum_squares, residual_count());
  if (!LikelihoodRuleApplies() || !signal || passes < 2) return false;
  const size_t span = std::min(options_.tolerance_window, passes - 1);
  return span > 0 && !LikelihoodGainSmall(costs_[passes - span], costs_.back(),
                                          static_cast<double>(span));
}

bool StartTrainer::LikelihoodRuleApplies() const {
  return options_.likelihood_tolerance > 0.0 &&
         options_.loss == Loss::kSquaredError &&
         sources_.total_weight() >= kLikelihoodRuleSamples;
}

bool StartTrainer::LikelihoodGainSmall(double before, double after,
                                       double iterations) const {
  if (!LikelihoodRuleApplies() || !(current_.sum_squares > 0.0)) return false;
  // F = Σr²/2 (+ penalty) and σ² = Σr²/N: the log-likelihood rose by ΔF/σ².
  // With several outputs, the noise of the best-fitted one, so that no
  // output's gain is understated.
  const Eigen::VectorXd& squares = current_.output_squares;
  const double noise = squares.size() > 1
                           ? squares.minCoeff() / sources_.total_weight()
                           : current_.sum_squares / residual_count();
  if (!(noise > 0.0)) return false;
  return !((before - after) / noise >
           options_.likelihood_tolerance * iterations);
}

bool StartTrainer::GainTooSmall(double before, double after,
                                double count) const {
  const double gain = before - after;
  const double needed = options_.relative_tolerance
                            ? options_.tolerance * before
                            : options_.tolerance * count;
  return !(gain > needed);
}

}  // namespace lm
}  // namespace kelvane

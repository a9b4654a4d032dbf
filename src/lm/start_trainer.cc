#include "lm/start_trainer.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "lm/curvature.h"
#include "lm/initialization.h"
#include "lm/train_lm.h"

namespace kelvane {
namespace lm {
namespace {

// The evidence's alpha stays where it still means something: below, the
// penalty vanishes against rounding; above, it leaves only the biases.
constexpr double kMinAlpha = 1e-12;
constexpr double kMaxAlpha = 1e12;
// Re-estimations of a start's penalty at most: it settles in a handful.
constexpr int kMaxReestimations = 1000000;

// The diagonal of (JᵀJ + penalty)⁻¹: exact from formed normal equations,
// and approximated by the inverse of the diagonal without them (which
// ignores the weights' correlations, and so counts somewhat more of them as
// determined).
bool InverseCurvatureDiagonal(const NormalEquations& equations,
                              Eigen::VectorXd* out) {
  if (equations.matrix_free()) {
    *out = equations.diagonal.cwiseMax(1e-300).cwiseInverse();
    return true;
  }
  Curvature curvature;
  if (!curvature.Factor(equations.jtj)) return false;
  *out = curvature.InverseDiagonal();
  return true;
}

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
  step.marquardt_scaling = run.options->marquardt_scaling;
  step.matrix_free = run.matrix_free;
  return step;
}

}  // namespace

StartTrainer::StartTrainer(const TrainingRun& run, size_t start, int threads,
                           Emit emit, const StartOutcome* resume)
    : run_(run),
      options_(*run.options),
      start_(start),
      emit_(std::move(emit)),
      pool_(threads),
      sources_(MakeSources(run, &pool_)),
      penalized_(sources_.training(), options_.alpha, ConnectionMask(*run.net)),
      objective_(options_.alpha > 0.0 || options_.auto_alpha
                     ? static_cast<NormalEquationSource*>(&penalized_)
                     : sources_.training()),
      lm_(objective_, StepOptions(run)),
      validating_(sources_.validation() != nullptr),
      phase_(sources_.batches() && options_.batch_size > 0 &&
                     options_.batch_size < sources_.num_samples()
                 ? Phase::kMiniBatches
                 : Phase::kFullSteps) {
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
    if (!IterationZero(first_iteration_ == 1)) {
      Stop(StopReason::kCallback);
      return std::move(outcome_);
    }
    for (size_t iteration = first_iteration_; !Iterate(iteration);
         ++iteration) {
    }
  } catch (const parallel::Cancelled&) {
    Stop(run_.cancel->requested() ? StopReason::kCallback
                                  : StopReason::kTimeLimit);
  }
  return std::move(outcome_);
}

bool StartTrainer::Iterate(size_t iteration) {
  if (iteration > options_.max_iterations) {
    return Stop(StopReason::kMaxIterations);
  }
  run_.cancel->ThrowIfCancelled();
  LevenbergMarquardt::StepReport step;
  if (phase_ == Phase::kMiniBatches) {
    step = MiniBatchPass(iteration);
  } else {
    step = FullStep(iteration);
    // At a minimum for this penalty; a new one may move it.
    if (!step.accepted && !ReestimateAlpha()) {
      return Stop(StopReason::kNoProgress);
    }
  }
  if (validating_) TrackValidation(current_);
  // Mini-batch passes may raise the objective; the window looks at the best
  // one so far.
  best_pass_ = std::min(best_pass_, current_.cost);
  costs_.push_back(phase_ == Phase::kMiniBatches ? best_pass_ : current_.cost);
  if (!Record(iteration, step)) return Stop(StopReason::kCallback);
  if (phase_ == Phase::kFullSteps && options_.auto_alpha && step.accepted) {
    ReestimateAlpha();
  }
  return StopRuleHolds();
}

bool StartTrainer::StopRuleHolds() {
  if (ValidationStalled()) return Stop(StopReason::kValidation);
  const bool gradient = GradientVanished();
  if (!gradient && !ObjectiveStalled()) return false;
  // Converged: mini-batches hand over to full steps, a chosen penalty is
  // re-estimated at the minimum it gave; only then does the start end.
  if (phase_ == Phase::kMiniBatches && options_.polish) {
    SwitchToPolishing();
    return false;
  }
  if (ReestimateAlpha()) return false;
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
  for (size_t first = 0; first < n; first += options_.batch_size) {
    run_.cancel->ThrowIfCancelled();
    sources_.SetBatch(order_.data() + first,
                      std::min(options_.batch_size, n - first));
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

bool StartTrainer::ReestimateAlpha() {
  if (!options_.auto_alpha || phase_ != Phase::kFullSteps ||
      reestimations_ >= kMaxReestimations) {
    return false;
  }
  ++reestimations_;
  Eigen::VectorXd inverse_diagonal;
  if (!InverseCurvatureDiagonal(lm_.equations(), &inverse_diagonal)) {
    return false;
  }
  const Eigen::VectorXd& penalty = penalized_.penalty();
  const Eigen::Map<const Eigen::VectorXd> w(lm_.weights().data(),
                                            lm_.weights().size());
  // γ_k = 1 - penalty_k (B⁻¹)_kk: 1 for unpenalised weights.
  const Eigen::VectorXd determined = Eigen::VectorXd::Ones(penalty.size()) -
                                     penalty.cwiseProduct(inverse_diagonal);
  effective_parameters_ = determined.sum();
  // The diagonal approximation ignores that no more parameters than
  // samples can be determined, and would leave the noise no freedom.
  if (run_.matrix_free) {
    effective_parameters_ =
        std::min(effective_parameters_, 0.5 * residual_count());
  }
  const double residual_freedom =
      std::max(residual_count() - effective_parameters_, 1.0);
  // The data's part of the objective, twice: Σr² for squared error, Σρ
  // for a robust loss (which discounts outliers here too).
  const double data = 2.0 * current_.cost - penalty.dot(w.cwiseAbs2());
  const double noise = std::max(data, 0.0) / residual_freedom;
  // One alpha per layer of weights: α_g = γ_g / Σ_g w² in units of the
  // noise variance.
  Eigen::VectorXd next = penalty;
  const ScaledNet& net = *run_.net;
  const auto update = [&](Eigen::Index first, Eigen::Index size) {
    const double gamma = determined.segment(first, size).sum();
    const double norm = std::max(w.segment(first, size).squaredNorm(), 1e-300);
    next.segment(first, size)
        .setConstant(std::clamp(gamma / norm * noise, kMinAlpha, kMaxAlpha));
  };
  if (run_.matrix_free) {
    // One penalty for all weights: the diagonal approximation of γ is too
    // rough to share out among groups.
    const Eigen::VectorXd& mask = penalized_.mask();
    const double gamma = mask.dot(determined);
    const double norm = std::max(mask.dot(w.cwiseAbs2()), 1e-300);
    next = mask * std::clamp(gamma / norm * noise, kMinAlpha, kMaxAlpha);
  } else {
    for (size_t t = 0; t < net.num_transitions(); ++t) {
      const auto first = static_cast<Eigen::Index>(net.weight_offset(t));
      const auto rows = static_cast<Eigen::Index>(net.rows(t));
      const auto cols = static_cast<Eigen::Index>(net.cols(t));
      if (t == 0 && net.num_transitions() > 1) {
        for (Eigen::Index c = 0; c < cols; ++c) update(first + c * rows, rows);
      } else {
        update(first, rows * cols);
      }
    }
  }
  // Moved: some penalty changed by more than 1 %.
  const bool moved =
      ((next - penalty).array().abs() > 1e-2 * penalty.array().abs()).any();
  lm_.RewriteEquations([&](NormalEquations* equations) {
    penalized_.ChangePenalty(next, w.data(), equations);
  });
  current_.cost = lm_.cost();
  if (!validating_) Keep(current_);
  if (moved) costs_.assign(1, current_.cost);
  return moved;
}

void StartTrainer::TrackValidation(const CostSummary& at) {
  const Scaling& scaling = *run_.scaling;
  const CostSummary held = sources_.validation()->Cost(lm_.weights().data());
  const auto count = static_cast<double>(sources_.num_validation());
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

void StartTrainer::SwitchToPolishing() {
  phase_ = Phase::kFullSteps;
  if (validating_) {
    costs_.assign(1, current_.cost);
    return;
  }
  lm_.SetWeights(outcome_.weights);
  costs_.assign(1, outcome_.cost);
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
         lm_.gradient_norm() <= options_.gradient_tolerance * residual_count();
}

bool StartTrainer::ObjectiveStalled() const {
  const size_t window = options_.tolerance_window;
  if (costs_.size() <= window) return false;
  return GainTooSmall(costs_[costs_.size() - 1 - window], costs_.back(),
                      residual_count());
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

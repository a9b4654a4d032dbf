#ifndef KELVANE_LM_START_TRAINER_H_
#define KELVANE_LM_START_TRAINER_H_

#include <Eigen/Core>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "lm/evidence.h"
#include "lm/iteration_record.h"
#include "lm/levenberg_marquardt.h"
#include "lm/linear_solver.h"
#include "lm/penalized_normal_equation_source.h"
#include "lm/scaling.h"
#include "lm/start_sources.h"
#include "lm/stop_reason.h"
#include "parallel/cancellation.h"
#include "parallel/thread_pool.h"

namespace kelvane {
namespace lm {

struct TrainLMOptions;
struct LocalSamples;
struct ExternalSamples;

// What every start of one run shares, read-only while they run (the
// cancellation is thread-safe). Exactly one of local and external is set.
struct TrainingRun {
  const TrainLMOptions* options;
  const ScaledNet* net;
  const Scaling* scaling;
  const RobustLoss* loss;
  parallel::Cancellation* cancel;
  const LocalSamples* local;
  const ExternalSamples* external;
  LinearSolver linear_solver;  // chosen: kDense or kConjugateGradient
};

// The options' prior (TrainLMOptions::prior_*), checked by the caller;
// empty when none is given.
QuadraticPrior PriorOf(const TrainLMOptions& options);

// Where a start ended: its best weights (training units) and what they
// score. A start cut short before its first record has no history.
struct StartOutcome {
  Eigen::VectorXd weights;
  std::vector<IterationRecord> history;
  double cost = std::numeric_limits<double>::quiet_NaN();
  double sum_squares = std::numeric_limits<double>::quiet_NaN();
  // The data's part of cost and the sums of squares per output (empty
  // until evaluated).
  Eigen::VectorXd output_cost;
  Eigen::VectorXd output_squares;
  double validation = std::numeric_limits<double>::quiet_NaN();
  // The penalty on each weight these were trained under (empty: none).
  Eigen::VectorXd penalty;
  double effective_parameters = std::numeric_limits<double>::quiet_NaN();
  StopReason reason = StopReason::kMaxIterations;
};

// Thrown when the objective over all samples is not finite: at the start
// (iteration 0), a loss scale or data beyond what double precision holds;
// later, data that changed during the run.
struct NonFiniteObjective {
  double cost;
  size_t iteration;
};

// Whether residuals whose squares sum to `sum_squares` over `residuals`
// standardised targets show little noise: under a share of the targets'
// variance that only a nearly noiseless surface leaves (see kSignalShare).
bool ShowsLittleNoise(double sum_squares, double residuals);

// A pass over `rows` samples in batches of at most `size` (at least 1): as
// few batches as that allows, their sizes differing by one at most, so that
// no remainder of a few samples takes a step fitted to those alone.
struct BatchSplit {
  BatchSplit(size_t rows, size_t size);
  size_t count = 1;  // batches
  // Batch b holds rows [begin(b), begin(b + 1)) of the pass.
  size_t begin(size_t b) const { return b * base_ + std::min(b, extra_); }

 private:
  size_t base_ = 0;   // rows of the smaller batches
  size_t extra_ = 0;  // batches holding one row more, the first ones
};

// Full steps form JᵀJ from every k-th block of samples only, scaled to all
// of them, while the gradient and the objective cover every sample (so the
// steps still lead to a minimum of the whole objective): forming JᵀJ is
// about three quarters of a step's cost, and where samples are many for the
// weights a third of them gives nearly the same steps. k keeps at least 5
// samples per weight in JᵀJ and is at most 3 (as far as measured: the
// 10,000-row tables of bench/tables.py, the same held-out R² within noise
// at about four fifths of the time).
size_t CurvatureStride(size_t samples, size_t parameters);

// One start: Levenberg–Marquardt from its initial weights until a stop rule
// holds. Each iteration is a mini-batch pass (while batches are in use) or
// one full step; then validation is tracked, the record handed on, and the
// stop rules asked in turn. Once mini-batch passes stall, training switches
// to full steps from the best pass ("polishing").
class StartTrainer {
 public:
  // Hands a record on; false stops the start.
  using Emit = std::function<bool(const IterationRecord&)>;

  // resume: a start to go on with (its weights, penalty and history; its
  // last record is not repeated), or null for a new one.
  StartTrainer(const TrainingRun& run, size_t start, int threads, Emit emit,
               const StartOutcome* resume = nullptr);

  // Trains; a stop from the cancellation ends the start with what it kept.
  StartOutcome Run();

 private:
  enum class Phase { kMiniBatches, kFullSteps };

  Eigen::VectorXd InitialWeights(const StartOutcome* resume);
  // One iteration, then the stop rules; true once the start ends (with its
  // reason in the outcome).
  bool Iterate(size_t iteration);
  // Evaluates and records the start (a resumed one is not recorded again);
  // false if the callback said stop.
  bool IterationZero(bool record);
  // LM steps on successive batches of a fresh shuffle, then the objective
  // over all samples; the best pass is kept.
  LevenbergMarquardt::StepReport MiniBatchPass(size_t iteration);
  // One LM step on all samples; not accepted: nothing lowers the objective.
  LevenbergMarquardt::StepReport FullStep(size_t iteration);
  // The objective over all samples at the current point.
  CostSummary FullCost();
  void Keep(const CostSummary& at);
  // With held-out samples: the weights kept are those of the lowest
  // validation error, and its stall is counted.
  void TrackValidation(const CostSummary& at);
  void SwitchToPolishing();
  // Full steps form JᵀJ from a share of the samples where they are many
  // for the weights (see CurvatureStride); mini-batch steps from all of
  // their batch.
  void ThinCurvature();
  // With auto_alpha, in full steps: the penalties re-estimated by the
  // evidence from the fresh normal equations, after each accepted step and
  // at each minimum. True when they moved enough to shift the objective by
  // more than the stop rule counts as progress (the tolerance window
  // restarts then, and training goes on); else they have settled.
  bool UpdatePenalty();
  bool Record(size_t iteration, const LevenbergMarquardt::StepReport& step);

  // What an iteration ended with, for the stop rules.
  struct IterationEnd {
    bool beyond_limit = false;  // past max_iterations: no step taken
    bool stuck = false;  // no step lowered the objective, nor a new penalty
    bool callback_stop = false;  // the record's callback said stop
  };
  // Every stop decision after an iteration (or before one beyond the
  // limit), in this order: the limit, no progress, the callback, the
  // validation error's stall, a vanished gradient or stalled objective
  // (where mini-batch passes switch to polishing instead, and a chosen
  // penalty that moves goes on). True once the start ends.
  bool StopRuleHolds(const IterationEnd& end);
  bool Stop(StopReason reason);  // records the reason; true
  bool ValidationStalled() const;
  bool GradientVanished() const;
  bool ObjectiveStalled() const;
  // Whether the last pass's residuals are under kSignalShare of the
  // targets' variance and the best of the mini-batch passes gained more
  // than the likelihood rule's threshold per pass over the tolerance window
  // (from the first pass on); false where that rule does not apply.
  bool PassesGaining() const;
  // Whether the likelihood rule applies: on, squared error, and a sample
  // weight of at least kLikelihoodRuleSamples.
  bool LikelihoodRuleApplies() const;
  // Whether going from `before` to `after` (sums over `count` samples)
  // gained too little to go on; NaN gains count as too little.
  bool GainTooSmall(double before, double after, double count) const;
  // Whether going from `before` to `after` (objectives of full steps, that
  // many iterations apart) raised the log-likelihood by no more than
  // likelihood_tolerance per iteration.
  bool LikelihoodGainSmall(double before, double after,
                           double iterations) const;
  // Residuals in the sums: samples (their total weight) times outputs.
  double residual_count() const {
    return sources_.total_weight() *
           static_cast<double>(run_.net->num_outputs());
  }

  const TrainingRun& run_;
  const TrainLMOptions& options_;
  const size_t start_;
  Emit emit_;
  // The first iteration this trainer takes (after a resumed start's last).
  size_t first_iteration_ = 1;
  parallel::ThreadPool pool_;
  StartSources sources_;
  PenalizedNormalEquationSource penalized_;
  // What LM minimises: the data's objective, with the penalty if any.
  NormalEquationSource* objective_;
  LevenbergMarquardt lm_;
  Evidence evidence_;
  // Seeds the start's weights (when it draws them) and the shuffles.
  std::mt19937_64 rng_;
  const bool validating_;
  Phase phase_;
  std::vector<size_t> order_;  // rows in the current shuffle
  CostSummary current_;        // at the current point, all samples
  StartOutcome outcome_;       // the best weights so far
  // The objective of each iteration since the phase began (with
  // mini-batches the best pass so far), for the tolerance window.
  std::vector<double> costs_;
  double best_pass_ = 0.0;
  // Whether the last mini-batch pass lowered the best pass's objective.
  bool pass_gained_ = true;
  // Validation MSE (targets' units) at the current point; NaN without.
  double at_validation_ = std::numeric_limits<double>::quiet_NaN();
  // γ plus the unpenalised parameters at the last alpha update.
  double effective_parameters_ = std::numeric_limits<double>::quiet_NaN();
  // The standardised validation error last counted as a gain, and the
  // iterations since.
  double validation_reference_ = std::numeric_limits<double>::infinity();
  size_t since_validation_gain_ = 0;
};

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_START_TRAINER_H_

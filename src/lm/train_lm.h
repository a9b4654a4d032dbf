#ifndef KELVANE_LM_TRAIN_LM_H_
#define KELVANE_LM_TRAIN_LM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"
#include "lm/iteration_record.h"
#include "lm/linear_solver.h"
#include "lm/loss.h"
#include "lm/normal_equation_source.h"
#include "lm/scaling.h"
#include "lm/step_plan.h"
#include "lm/stop_reason.h"
#include "lm/uncertainty.h"

namespace kelvane {
namespace lm {

// How to train: the network, the start, the step and stop rules. The
// samples come separately (LocalSamples or ExternalSamples), as a solver's
// options are apart from its problem.
struct TrainLMOptions {
  // Number of inputs, then hidden widths; the linear output layer is
  // implied.
  std::vector<size_t> layers;
  // Units of the linear output layer: targets per sample. The outputs share
  // the hidden layers; each has its own target scaling.
  size_t num_outputs = 1;
  // Initial flat weights for raw inputs; empty: a seeded initialisation.
  std::vector<double> weights;
  uint64_t seed = 0;
  // Independent starts from different seeds (ignored when weights are
  // given); they train concurrently and the lowest objective wins.
  size_t num_starts = 1;
  // With several starts and screen_iterations > 0, the starts are only
  // screened: one after another with every thread, each trains that many
  // iterations (fewer once it falls an order of magnitude behind the
  // leader), and only the best goes on (to max_iterations in all), so a
  // start stuck on a plateau costs a few iterations, not a whole fit.
  size_t screen_iterations = 0;
  // Where the screened starts' leader shows little noise (ShowsLittleNoise:
  // a nearly noiseless surface, whose poor minima full steps settle in),
  // the screening widens to this many starts of this many iterations each,
  // the starts screened already going on from where they stopped; only
  // where the time left (time_limit) affords it. 0: never widens.
  size_t quiet_starts = 0;
  size_t quiet_screen_iterations = 0;
  // Whether the result carries the weights' covariance and the noise
  // variance (prediction intervals): fits scored by their weights alone (a
  // fold's, a width's) leave out the curvature's inverse they cost.
  bool uncertainty = true;
  // Without the uncertainty, whether the result still counts the
  // parameters the data determine (effective_parameters) from the
  // curvature at its end, factored but not inverted whole: what scoring a
  // fixed penalty needs, at a fraction of the covariance's cost.
  bool count_parameters = false;
  // With several starts: every start trains to its own end (no screening)
  // and each is returned (TrainLMResult::members), for the caller to
  // average them as a committee; the result itself is the best start's.
  bool keep_starts = false;
  // The number of the first start (its seed and its records' start): a run
  // that adds starts to an earlier one's goes on with the next numbers.
  size_t first_start = 0;
  size_t max_iterations = 500;
  // Samples per mini-batch step; 0 (or at least the sample count): full
  // batch. Only samples at hand (LocalSamples) can be batched. Once a pass
  // does not lower the objective over all samples (unless the residuals
  // show little noise and the passes still gain, see StartTrainer), or the
  // passes stall (see tolerance), training goes on with full-batch steps
  // from the best pass.
  size_t batch_size = 0;
  int num_threads = 1;
  Loss loss = Loss::kSquaredError;
  double loss_scale = 1.0;
  // Stop when tolerance_window iterations lowered the objective by less than
  // this fraction of it (relative_tolerance) or by less than this per sample
  // in training units (standardised targets, where the plain objective is
  // (1 - R²) / 2: an absolute floor that also ends fits heading to zero).
  double tolerance = 1e-10;
  size_t tolerance_window = 5;
  bool relative_tolerance = true;
  // With squared error, full steps also stop once tolerance_window
  // iterations raised the data's log-likelihood by at most this much each
  // on average, under the noise variance the residuals give: ΔF · N / Σr²
  // (F the objective, N the residuals); a re-estimated penalty whose shift
  // of the objective is worth no more than one such iteration counts as
  // settled. An iteration gaining less than a unit is worth less than one
  // weight by Akaike's measure (a weight fitted to pure noise gains ½ on
  // average). Applies from a sample weight of 1,000 on (below, a fixed
  // gain in nats is too large a share of the objective). 0: off.
  double likelihood_tolerance = 0.0;
  // L2 penalty alpha/2 · Σ w² on the connection weights (not the biases) of
  // the network in training units, added to F = 1/2 Σ rho.
  double alpha = 0.0;
  // Choose the penalty from the data: starting from `alpha`, one penalty
  // per input (on its weights into the first layer) and one per later
  // layer are re-estimated by MacKay's evidence framework each time full
  // steps converge, α_g = γ_g/Σ_g w² · Σr²/(N − γ), with γ_g the number of
  // well-determined weights of group g counted from the curvature
  // JᵀJ + diag(penalty), and training goes on until they settle.
  // Mini-batch passes keep the values they start with.
  bool auto_alpha = false;
  // What earlier batches of a stream taught, beside the penalty: the
  // quadratic ½ dᵀΛd + gᵀd in the weights in training units, d = w −
  // prior_center, Λ = prior_precision (P×P, column-major, or its diagonal
  // of P), g = prior_gradient (see QuadraticPrior). Empty: none.
  std::vector<double> prior_precision;
  std::vector<double> prior_center;
  std::vector<double> prior_gradient;
  // Seconds; 0 or less: none. Read between blocks of samples and between
  // mini-batch steps, so a run ends within one block of work; the weights
  // returned are the best reached.
  double time_limit = 0.0;
  // Inputs of exactly two values scaled by their gap rather than their
  // deviation (see StandardScaling); only where the scaling comes from the
  // samples at hand (a given Scaling is taken as it is).
  bool two_valued_by_gap = false;
  // How each step's linear system is solved (see LinearSolver).
  LinearSolver linear_solver = LinearSolver::kAuto;
  // Called on the calling thread with every record (of every start);
  // returning false stops all starts.
  std::function<bool(const IterationRecord&)> callback;
  // Called on the calling thread between blocks of work, at most every 20
  // ms (for a host's signal handling, such as Ctrl-C); returning true stops
  // all starts at once, as the callback does.
  std::function<bool()> interrupt;
};

// Samples in the caller's memory, borrowed for the call: input i of sample
// s at inputs[s * layers[0] + i], target j at targets[s * num_outputs + j].
// With held-out
// samples (same layout) every start keeps the weights of its lowest
// validation error, stops once tolerance_window iterations have not lowered
// it by more than tolerance (its mean squared error in training units
// standing for the objective per sample), and the start with the lowest
// validation error wins.
struct LocalSamples {
  const double* inputs = nullptr;
  const double* targets = nullptr;
  size_t num_samples = 0;
  // Frequency weights of the training samples (non-negative, not all 0),
  // or null: each sample counts once. Integer weights act as repeated
  // samples, 0 as a dropped one; the scaling is weighted too.
  const double* sample_weights = nullptr;
  const double* validation_inputs = nullptr;
  const double* validation_targets = nullptr;
  size_t num_validation = 0;
  // Frequency weights of the held-out samples, or null: the validation
  // error is weighted as the training error is.
  const double* validation_weights = nullptr;
  // The scaling to train under (borrowed; one entry per input and per
  // output), or null: standardise from the training samples. A fixed one
  // keeps the units of successive fits on parts of a stream the same.
  const Scaling* scaling = nullptr;
};

// Samples that live outside this process (on a cluster): the normal
// equations of the training samples, and of held-out ones if any, come from
// these sources, in training units under `scaling`, which the caller
// computed from all training samples (StandardScaling from moments, one
// target map per output). The
// sources apply the loss themselves; the penalty, the step logic, the stop
// rules and the folding of the scaling are TrainLM's. Steps are full batch
// and starts run one after another, on the calling thread.
struct ExternalSamples {
  NormalEquationSource* training = nullptr;
  // The number of training samples (their total weight, when weighted).
  double num_samples = 0;
  NormalEquationSource* validation = nullptr;  // or null
  // The number of held-out samples (their total weight, when weighted).
  double num_validation = 0;
  Scaling scaling;
};

// One start of a run with keep_starts, as TrainLMResult gives its winner.
struct TrainedStart {
  std::vector<double> weights;  // for raw inputs, raw targets
  size_t iterations = 0;
  double mse = 0.0;
  double loss = 0.0;
  double effective_parameters = 0.0;
  Uncertainty uncertainty;
  StopReason reason = StopReason::kMaxIterations;
};

struct TrainLMResult {
  std::vector<double> weights;           // for raw inputs, raw targets
  std::vector<IterationRecord> history;  // of the winning start
  size_t iterations = 0;
  size_t best_start = 0;
  double mse = 0.0;
  double loss = 0.0;
  double validation_mse = 0.0;  // of weights; NaN without validation samples
  double alpha = 0.0;           // the penalty at the end (chosen, with auto)
  // Parameters the data determine, γ plus the biases (NaN when unknown).
  double effective_parameters = 0.0;
  LinearSolver linear_solver = LinearSolver::kDense;  // the one that ran
  // The weights' covariance and the noise variance at the end, for
  // prediction intervals, the covariance as a factor (see
  // CovarianceFactor); empty when not computed (networks of more than
  // kMaxCovarianceParameters weights, a stop by the time limit
  // or before the start was evaluated, a curvature that is not finite).
  Uncertainty uncertainty;
  StopReason reason = StopReason::kMaxIterations;
  std::string message;
  // With keep_starts: every start that was evaluated, in start order (the
  // winner among them); empty otherwise.
  std::vector<TrainedStart> starts;
};

// Validates, standardises inputs and targets, trains by Levenberg–Marquardt
// on the normal equations and folds the scaling back into the weights.
// Invalid options come back as a failure status (result untouched), as do
// normal equations that would not fit in free memory; sizes that cannot be
// represented throw std::bad_alloc, and exceptions from the callback pass
// through.
Status TrainLM(const TrainLMOptions& options, const LocalSamples& samples,
               TrainLMResult* result);

// The same on samples elsewhere (batch_size is not used).
Status TrainLM(const TrainLMOptions& options, const ExternalSamples& samples,
               TrainLMResult* result);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_TRAIN_LM_H_

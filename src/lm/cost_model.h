#ifndef KELVANE_LM_COST_MODEL_H_
#define KELVANE_LM_COST_MODEL_H_

namespace kelvane {
namespace lm {

// What the ways of forming and solving a step's normal equations cost, and
// the shares of the memory left they may take: the one place where the
// trainer's choices between them (step_plan.h, sparse_first_layer.h) are
// tuned.

// The cost model of PredictStepCost, measured here (bench/RESULTS.md): in
// flops per second per thread, rank updates of JᵀJ and its Cholesky
// factorisation; in samples·weights per second per thread, a product with
// JᵀJ (a forward-mode and a back-propagation pass); the products a
// truncated conjugate-gradient step takes; and how many matrix-free steps
// do the work of a dense one.
constexpr double kRankUpdateRate = 1.5e10;
constexpr double kFactorRate = 1e10;
constexpr double kProductRate = 7e8;
constexpr double kProductsPerStep = 60.0;
constexpr double kMatrixFreeSteps = 2.0;
// Formed normal equations only where their P x P matrices take at most
// this share of the memory left.
constexpr double kDenseMemoryShare = 0.5;

// A multiply-add scattered into JᵀJ costs about as much as this many in a
// blocked rank update.
constexpr double kScatterCost = 4.0;
// The first layer's sums over non-zeros replace the rank updates only where
// they cost less than this share of them.
constexpr double kSparseWorthwhile = 0.5;
// Nor where their sums (the pairs' blocks, about half a P x P matrix per
// copy) and the entries would take more than this share of the memory
// left: the rank updates need no more than the P x P matrices counted
// before training.
constexpr double kSparseMemoryShare = 0.25;

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_COST_MODEL_H_

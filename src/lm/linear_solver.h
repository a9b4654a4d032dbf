#ifndef KELVANE_LM_LINEAR_SOLVER_H_
#define KELVANE_LM_LINEAR_SOLVER_H_

#include <memory>
#include <string_view>

#include "lm/step_solver.h"

namespace kelvane {
namespace lm {

// How each step's linear system is solved: by Cholesky on formed normal
// equations (memory P², time N·P² + P³ per step), by conjugate gradients on
// products with JᵀJ (memory N + P, time N·P per product), or (kAuto) by
// whichever ChooseLinearSolver predicts cheaper.
enum class LinearSolver { kAuto, kDense, kConjugateGradient };

inline constexpr LinearSolver kLinearSolvers[] = {
    LinearSolver::kAuto, LinearSolver::kDense,
    LinearSolver::kConjugateGradient};

// "auto", "dense", "cg".
const char* LinearSolverName(LinearSolver solver);
// The solver of that name; false for an unknown one.
bool LinearSolverByName(std::string_view name, LinearSolver* solver);
// The step solver of a chosen kind (kAuto, not chosen yet, gives the dense
// one).
std::unique_ptr<StepSolver> MakeStepSolver(LinearSolver solver);

}  // namespace lm
}  // namespace kelvane

#endif  // KELVANE_LM_LINEAR_SOLVER_H_

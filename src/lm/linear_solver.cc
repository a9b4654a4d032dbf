/*
 * Translates solver kinds to names and back, and builds the matching step solver. The lookup by
 * name compares against LinearSolverName, so each spelling is written once.
 */
#include "lm/linear_solver.h"

#include "lm/conjugate_gradient_solver.h"
#include "lm/dense_cholesky_solver.h"

namespace kelvane {
namespace lm {

const char* LinearSolverName(LinearSolver solver) {
  switch (solver) {
    case LinearSolver::kAuto:
      return "auto";
    case LinearSolver::kDense:
      return "dense";
    case LinearSolver::kConjugateGradient:
      return "cg";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// The match is exact, case included, and an unknown name leaves *solver unchanged.
bool LinearSolverByName(std::string_view name, LinearSolver* solver) {
  for (const LinearSolver candidate : kLinearSolvers) {
    if (name == LinearSolverName(candidate)) {
      *solver = candidate;
      return true;
    }
  }
  return false;
}

std::unique_ptr<StepSolver> MakeStepSolver(LinearSolver solver) {
  if (solver == LinearSolver::kConjugateGradient) {
    return std::make_unique<ConjugateGradientSolver>();
  }
  return std::make_unique<DenseCholeskySolver>();
}

}  // namespace lm
}  // namespace kelvane

/*
 * Checks the training path that works without JᵀJ at three levels: the gradient pass and the
 * products against an explicit Jacobian, the conjugate gradient step against a Cholesky step, and
 * the cost model that chooses between the two solvers. The first two tests give
 * LocalNormalEquationSource raw pointers into local vectors, which stay alive as long as the
 * source. Their network weights stay fixed, since the compared results must belong to the same
 * point.
 */
#include <ceres/loss_function.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ann/train_evaluator.h"
#include "lm/conjugate_gradient_solver.h"
#include "lm/dense_cholesky_solver.h"
#include "lm/local_normal_equation_source.h"
#include "lm/train_lm.h"
#include "random_fill.h"

namespace kelvane {
namespace lm {
namespace {

using Net = LocalNormalEquationSource::Net;

// The gradient pass (JᵀJ's diagonal, Jᵀr) and the product JᵀJ·v, never
// forming J or JᵀJ, against the explicit N x P Jacobian of the training
// evaluator, with sample weights and a robust loss weighting the rows.
TEST(MatrixFree, GradientAndProductMatchTheExplicitJacobian) {
  // With one output this gives (3+1)·6 + (6+1)·4 + (4+1) = 57 parameters, so the explicit Jacobian
  // is 700 x 57.
  const std::vector<size_t> layers{3, 6, 4};
  const Net net(layers);
  const size_t n = 700;
  const size_t p = net.num_parameters();
  std::vector<double> inputs(3 * n), targets(n), weights(p), sample(n), v(p);
  FillRandomProblem(12, 0.6, &inputs, &targets, &weights);
  std::vector<double> unused_a, unused_b;
  // A second seed makes v independent of the network weights; the two empty vectors just fill the
  // other arguments.
  FillRandomProblem(13, 1.0, &unused_a, &unused_b, &v);
  // Weights run 0, 1, 2, 3 and repeat, so a quarter of the rows must drop out of every sum.
  for (size_t k = 0; k < n; ++k) sample[k] = static_cast<double>(k % 4);
  // Unit scales and zero offsets, because the reference evaluator is given the raw inputs and
  // targets and knows no scaling.
  const Scaling scaling{{1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {1.0}, {0.0}, {}};
  const ann::TrainEvaluator reference(layers, inputs.data(), targets.data(), n);
  std::vector<double> residuals(n), jacobian(n * p);
  reference.EvaluateImpl(weights.data(), residuals.data(), true,
                         jacobian.data());
  using RowMajor =
      Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // Each sample's p derivatives lie next to each other. Eigen's default column-major order would
  // mix the derivatives of different samples.
  const Eigen::Map<RowMajor> j(jacobian.data(), static_cast<Eigen::Index>(n),
                               static_cast<Eigen::Index>(p));
  const Eigen::Map<Eigen::VectorXd> r(residuals.data(),
                                      static_cast<Eigen::Index>(n));
  // Ceres's own loss is the reference for the trainer's.
  ceres::HuberLoss huber(0.3);
  const RobustLoss loss(Loss::kHuber, 0.3);
  Eigen::VectorXd row_weight(static_cast<Eigen::Index>(n));
  for (size_t k = 0; k < n; ++k) {
    double rho[3];
    huber.Evaluate(
        r[static_cast<Eigen::Index>(k)] * r[static_cast<Eigen::Index>(k)], rho);
    // A row's weight is its sample weight times the loss's first derivative at r². For r = 0.6, s
    // = 0.36 lies past the bend at 0.09 and rho[1] = 0.3 / 0.6 = 0.5, so a sample weight of 2
    // gives 1. The second derivative is left out of the reference.
    row_weight[static_cast<Eigen::Index>(k)] = sample[k] * rho[1];
  }
  const Eigen::Map<const Eigen::VectorXd> vector(v.data(),
                                                 static_cast<Eigen::Index>(p));
  const Eigen::VectorXd expected_product =
      j.transpose() * row_weight.asDiagonal() * (j * vector);
  const Eigen::VectorXd expected_gradient =
      j.transpose() * row_weight.asDiagonal() * r;
  // Entry i is the sum over rows k of weight[k]·J(k, i)², which needs no off-diagonal entry of
  // JᵀJ.
  const Eigen::VectorXd expected_diagonal =
      (j.array().square().colwise() * row_weight.array())
          .colwise()
          .sum()
          .transpose();
  // The same reference must hold whether one thread or three share the samples.
  for (int threads : {1, 3}) {
    parallel::ThreadPool pool(threads);
    LocalNormalEquationSource source(&net, inputs.data(), targets.data(), n,
                                     &scaling, &loss, &pool);
    source.set_sample_weights(sample.data());
    NormalEquations gradient;
    source.EvaluateGradient(weights.data(), &gradient);
    EXPECT_TRUE(gradient.matrix_free());
    std::vector<double> product(p);
    source.Product(weights.data(), v.data(), product.data());
    const Eigen::Map<Eigen::VectorXd> got(product.data(),
                                          static_cast<Eigen::Index>(p));
    // The bound is relative to the largest entry, so small entries are held to that absolute error
    // and not to ten digits of their own.
    EXPECT_LE((got - expected_product).cwiseAbs().maxCoeff(),
              1e-10 * expected_product.cwiseAbs().maxCoeff());
    EXPECT_LE((gradient.jtr - expected_gradient).cwiseAbs().maxCoeff(),
              1e-10 * expected_gradient.cwiseAbs().maxCoeff());
    EXPECT_LE((gradient.diagonal - expected_diagonal).cwiseAbs().maxCoeff(),
              1e-10 * expected_diagonal.cwiseAbs().maxCoeff());
  }
}

// Conjugate gradients solved to a tight residual give the dense step and
// the same predicted reduction.
TEST(MatrixFree, ConjugateGradientStepEqualsTheDenseStep) {
  const std::vector<size_t> layers{2, 5};
  const Net net(layers);
  const size_t n = 300;
  const size_t p = net.num_parameters();
  std::vector<double> inputs(2 * n), targets(n), weights(p);
  FillRandomProblem(21, 0.8, &inputs, &targets, &weights);
  const Scaling scaling{{1.0, 1.0}, {0.0, 0.0}, {1.0}, {0.0}, {}};
  parallel::ThreadPool pool(2);
  LocalNormalEquationSource source(&net, inputs.data(), targets.data(), n,
                                   &scaling, nullptr, &pool);
  // Both forms are taken at the same weights, so the two solvers face the same linear system.
  NormalEquations dense, free;
  source.Evaluate(weights.data(), &dense);
  source.EvaluateGradient(weights.data(), &free);
  const StepSolver::Product product = [&](const Eigen::VectorXd& x,
                                          Eigen::VectorXd* out) {
    // Sized first, because Product writes through a raw pointer and cannot grow the vector.
    out->resize(x.size());
    source.Product(weights.data(), x.data(), out->data());
  };
  // Ones damp all 21 parameters equally. Positive damping makes the system positive definite, as
  // both Cholesky and conjugate gradients require.
  const Eigen::VectorXd diagonal =
      Eigen::VectorXd::Ones(static_cast<Eigen::Index>(p));
  // Small damping leaves the system close to JᵀJ, where conjugate gradients converge slowest;
  // large damping makes it nearly a multiple of the identity.
  for (double damping : {1e-3, 1.0, 100.0}) {
    DenseCholeskySolver cholesky;
    ConjugateGradientSolver cg(1e-12, 1000);
    Eigen::VectorXd exact, iterative;
    double exact_reduction = 0.0, iterative_reduction = 0.0;
    ASSERT_TRUE(cholesky.Solve(dense, damping, diagonal, product, &exact,
                               &exact_reduction));
    ASSERT_TRUE(cg.Solve(free, damping, diagonal, product, &iterative,
                         &iterative_reduction));
    // Looser than the solver's 1e-12, since the error in the step can exceed the relative residual
    // by the system's condition number.
    EXPECT_LE((iterative - exact).norm(), 1e-8 * exact.norm()) << damping;
    // The tolerance scales with the dense reduction, so that reduction must not be negative for
    // the check to pass.
    EXPECT_NEAR(iterative_reduction, exact_reduction, 1e-8 * exact_reduction);
  }
}

// The cheaper path, by the cost model, on a table of shapes; dense never
// where its P x P matrices would not fit.
TEST(MatrixFree, TheSwitchPicksTheCheaperPath) {
  struct Shape {
    double samples;
    size_t parameters;
    size_t memory;
    LinearSolver expected;
  };
  // The shift is done in size_t, since 24 << 30 would overflow a 32-bit int.
  const size_t plenty = size_t{24} << 30;
  // The shapes with 9601 and 10001 parameters need about 0.74 and 0.80 GB per dense matrix, well
  // within 24 GiB, so cost decides there. In the last row 2000 x 2000 doubles take 32 MB, more
  // than its 20 MiB, so memory alone rules dense out.
  for (const Shape& s :
       {Shape{1500, 121, plenty, LinearSolver::kDense},
        Shape{20000, 601, plenty, LinearSolver::kDense},
        Shape{1500, 9601, plenty, LinearSolver::kConjugateGradient},
        Shape{1e5, 10001, plenty, LinearSolver::kConjugateGradient},
        Shape{1e6, 2000, size_t{20} << 20, LinearSolver::kConjugateGradient}}) {
    const StepCost cost =
        PredictStepCost(s.samples, 1, s.parameters, 2, s.memory);
    EXPECT_EQ(cost.solver, s.expected) << s.samples << " x " << s.parameters;
    EXPECT_GT(cost.seconds, 0.0);
  }
}

}  // namespace
}  // namespace lm
}  // namespace kelvane

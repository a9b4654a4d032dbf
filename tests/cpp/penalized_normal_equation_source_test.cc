#include "lm/penalized_normal_equation_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lm/local_normal_equation_source.h"
#include "random_fill.h"

namespace kelvane {
namespace lm {
namespace {

// The penalised gradient is the derivative of the penalised cost (central
// differences), and the penalty's curvature alpha·mask sits on JᵀJ's
// diagonal: the difference of the gradients over a step is what JᵀJ + αM
// predicts for a network with no hidden layer (where J is constant).
TEST(PenalizedNormalEquationSource, GradientAndCurvatureMatchTheCost) {
  for (const std::vector<size_t>& layers :
       {std::vector<size_t>{3, 4}, std::vector<size_t>{3}}) {
    const LocalNormalEquationSource::Net net(layers);
    const size_t p = net.num_parameters();
    const size_t num_samples = 30;
    std::vector<double> inputs(3 * num_samples), targets(num_samples),
        weights(p);
    FillRandomProblem(9, 0.8, &inputs, &targets, &weights);
    Scaling scaling{{1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {1.0}, {0.0}, {}};
    parallel::ThreadPool pool(1);
    LocalNormalEquationSource data(&net, inputs.data(), targets.data(),
                                   num_samples, &scaling, nullptr, &pool);
    Eigen::VectorXd mask = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(p));
    mask[0] = 0.0;  // one unpenalised parameter
    const double alpha = 2.5;
    PenalizedNormalEquationSource penalized(&data, alpha, mask);

    NormalEquations eq;
    penalized.Evaluate(weights.data(), &eq);
    const double plain = data.Cost(weights.data()).cost;
    double penalty = 0.0;
    for (size_t k = 1; k < p; ++k)
      penalty += 0.5 * alpha * weights[k] * weights[k];
    EXPECT_NEAR(eq.cost, plain + penalty, 1e-12 * eq.cost);
    EXPECT_EQ(penalized.Cost(weights.data()).cost, eq.cost);
    EXPECT_EQ(penalized.Cost(weights.data()).sum_squares,
              data.Cost(weights.data()).sum_squares);

    const double h = 1e-6;
    for (size_t k = 0; k < p; ++k) {
      std::vector<double> up = weights, down = weights;
      up[k] += h;
      down[k] -= h;
      const double slope =
          (penalized.Cost(up.data()).cost - penalized.Cost(down.data()).cost) /
          (2 * h);
      EXPECT_NEAR(eq.jtr[static_cast<Eigen::Index>(k)], slope, 1e-6) << k;
    }
    if (layers.size() == 1) {
      std::vector<double> moved = weights;
      Eigen::VectorXd step(static_cast<Eigen::Index>(p));
      for (size_t k = 0; k < p; ++k) {
        step[static_cast<Eigen::Index>(k)] = 0.1 * static_cast<double>(k + 1);
        moved[k] += step[static_cast<Eigen::Index>(k)];
      }
      NormalEquations there;
      penalized.Evaluate(moved.data(), &there);
      const Eigen::MatrixXd a = eq.jtj.selfadjointView<Eigen::Lower>();
      EXPECT_LE((there.jtr - eq.jtr - a * step).cwiseAbs().maxCoeff(), 1e-10);
    }
  }
}

// With a QuadraticPrior (½ dᵀΛd + gᵀd, d = w − center) beside the penalty,
// the equations are the data's plus αM + Λ on JᵀJ, αM∘w + Λd + g on the
// gradient and the prior's value on the cost, computed here directly from
// the data's own equations; for a dense Λ and for a diagonal one.
TEST(PenalizedNormalEquationSource, QuadraticPriorAddsItsCurvatureAndGradient) {
  const LocalNormalEquationSource::Net net({3, 4});
  const auto p = static_cast<Eigen::Index>(net.num_parameters());
  const size_t num_samples = 30;
  std::vector<double> inputs(3 * num_samples), targets(num_samples),
      weights(static_cast<size_t>(p));
  FillRandomProblem(4, 0.8, &inputs, &targets, &weights);
  Scaling scaling{{1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {1.0}, {0.0}, {}};
  parallel::ThreadPool pool(1);
  LocalNormalEquationSource data(&net, inputs.data(), targets.data(),
                                 num_samples, &scaling, nullptr, &pool);
  NormalEquations plain;
  data.Evaluate(weights.data(), &plain);
  const Eigen::Map<const Eigen::VectorXd> w(weights.data(), p);
  Eigen::VectorXd mask = Eigen::VectorXd::Ones(p);
  mask[0] = 0.0;
  const double alpha = 0.7;
  const Eigen::MatrixXd root = Eigen::MatrixXd::Random(p, p);
  const Eigen::MatrixXd dense = root.transpose() * root;
  for (const bool diagonal : {false, true}) {
    QuadraticPrior prior;
    prior.center = Eigen::VectorXd::Random(p);
    prior.gradient = Eigen::VectorXd::Random(p);
    Eigen::MatrixXd lambda = dense;
    if (diagonal) {
      prior.diagonal = dense.diagonal();
      lambda = Eigen::MatrixXd(dense.diagonal().asDiagonal());
    } else {
      prior.precision = dense;
    }
    PenalizedNormalEquationSource penalized(&data, alpha, mask);
    penalized.set_prior(prior);
    NormalEquations eq;
    penalized.Evaluate(weights.data(), &eq);

    const Eigen::VectorXd d = w - prior.center;
    const Eigen::MatrixXd full_plain =
        plain.jtj.selfadjointView<Eigen::Lower>();
    const Eigen::MatrixXd expected_jtj =
        full_plain + Eigen::MatrixXd((alpha * mask).asDiagonal()) + lambda;
    const Eigen::VectorXd expected_jtr =
        plain.jtr + alpha * mask.cwiseProduct(w) + lambda * d + prior.gradient;
    const double expected_cost =
        plain.cost + 0.5 * alpha * mask.dot(w.cwiseAbs2()) +
        0.5 * d.dot(lambda * d) + prior.gradient.dot(d);
    const Eigen::MatrixXd jtj = eq.jtj.selfadjointView<Eigen::Lower>();
    EXPECT_LE((jtj - expected_jtj).cwiseAbs().maxCoeff(),
              1e-12 * expected_jtj.cwiseAbs().maxCoeff())
        << diagonal;
    EXPECT_LE((eq.jtr - expected_jtr).cwiseAbs().maxCoeff(),
              1e-12 * expected_jtr.cwiseAbs().maxCoeff())
        << diagonal;
    EXPECT_NEAR(eq.cost, expected_cost, 1e-12 * std::abs(expected_cost))
        << diagonal;
    // Products with a vector: the same matrix.
    const Eigen::VectorXd v = Eigen::VectorXd::Random(p);
    Eigen::VectorXd product(p);
    penalized.Product(weights.data(), v.data(), product.data());
    EXPECT_LE((product - expected_jtj * v).cwiseAbs().maxCoeff(),
              1e-10 * (expected_jtj * v).cwiseAbs().maxCoeff())
        << diagonal;
  }
}

}  // namespace
}  // namespace lm
}  // namespace kelvane

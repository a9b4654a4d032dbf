// Networks with several linear outputs sharing the hidden layers: the
// normal equations sum every output's rows, checked against finite
// differences of the objective and of its gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ann/predictor.h"
#include "lm/local_normal_equation_source.h"
#include "random_fill.h"

namespace kelvane {
namespace lm {
namespace {

using Net = LocalNormalEquationSource::Net;

struct Problem {
  std::vector<size_t> layers{3, 5, 4};
  size_t outputs = 2;
  size_t samples = 70;
  std::vector<double> inputs, targets, weights;
  Scaling scaling{
      {0.5, 1.0, 2.0}, {0.1, 0.0, -0.2}, {0.7, 1.3}, {0.2, -0.4}, {}};
};

// Targets the network meets exactly at `weights` (residuals zero), so the
// Gauss–Newton matrix equals the Hessian of F there.
Problem ExactProblem() {
  Problem p;
  const Net net(p.layers, p.outputs);
  p.inputs.resize(3 * p.samples);
  p.weights.resize(net.num_parameters());
  std::vector<double> unused(p.samples);
  FillRandomProblem(4, 0.8, &p.inputs, &unused, &p.weights);
  std::vector<double> scaled = p.inputs;
  for (size_t k = 0; k < p.samples; ++k)
    for (size_t i = 0; i < 3; ++i)
      scaled[3 * k + i] = p.inputs[3 * k + i] * p.scaling.input_scale[i] +
                          p.scaling.input_offset[i];
  p.targets.resize(p.samples * p.outputs);
  size_t bad = 0;
  EXPECT_TRUE(
      ann::Predictor<double>(p.layers, p.weights.data(), p.outputs)
          .Predict(scaled.data(), p.samples, p.targets.data(), 1, &bad));
  // Back to target units: t = (y - offset) / scale, output by output.
  for (size_t k = 0; k < p.samples; ++k)
    for (size_t j = 0; j < p.outputs; ++j) {
      double& t = p.targets[k * p.outputs + j];
      t = (t - p.scaling.target_offset[j]) / p.scaling.target_scale[j];
    }
  return p;
}

Eigen::VectorXd Gradient(LocalNormalEquationSource* source,
                         const std::vector<double>& w) {
  NormalEquations eq;
  source->Evaluate(w.data(), &eq);
  return eq.jtr;
}

TEST(MultiOutput, NormalEquationsMatchFiniteDifferences) {
  Problem p = ExactProblem();
  const Net net(p.layers, p.outputs);
  const size_t n = net.num_parameters();
  ASSERT_EQ(n, (3 + 1) * 5 + (5 + 1) * 4 + (4 + 1) * 2u);
  for (int threads : {1, 2}) {
    parallel::ThreadPool pool(threads);
    LocalNormalEquationSource source(&net, p.inputs.data(), p.targets.data(),
                                     p.samples, &p.scaling, nullptr, &pool);
    NormalEquations exact;
    source.Evaluate(p.weights.data(), &exact);
    EXPECT_LE(exact.cost, 1e-24);
    ASSERT_EQ(exact.output_squares.size(), 2);

    // JᵀJ at a zero-residual point is the Hessian: central differences of
    // the gradient, column by column.
    const double h = 1e-5;
    Eigen::MatrixXd hessian(n, n);
    for (size_t i = 0; i < n; ++i) {
      std::vector<double> up = p.weights, down = p.weights;
      up[i] += h;
      down[i] -= h;
      hessian.col(static_cast<Eigen::Index>(i)) =
          (Gradient(&source, up) - Gradient(&source, down)) / (2 * h);
    }
    const Eigen::MatrixXd jtj = exact.jtj.selfadjointView<Eigen::Lower>();
    EXPECT_LE((jtj - hessian).cwiseAbs().maxCoeff(),
              1e-6 * jtj.cwiseAbs().maxCoeff());

    // Away from it: the gradient is F's, and the per-output sums split F.
    std::vector<double> moved = p.weights;
    for (size_t i = 0; i < n; ++i) moved[i] += 0.05 * std::sin(3.0 * i);
    NormalEquations eq;
    source.Evaluate(moved.data(), &eq);
    for (size_t i = 0; i < n; ++i) {
      std::vector<double> up = moved, down = moved;
      up[i] += h;
      down[i] -= h;
      const double fd =
          (source.Cost(up.data()).cost - source.Cost(down.data()).cost) /
          (2 * h);
      EXPECT_NEAR(eq.jtr[static_cast<Eigen::Index>(i)], fd,
                  1e-6 * (1.0 + std::abs(fd)));
    }
    EXPECT_NEAR(eq.output_squares.sum(), eq.sum_squares,
                1e-12 * eq.sum_squares);
    EXPECT_NEAR(eq.output_cost.sum(), eq.cost, 1e-12 * eq.cost);
    EXPECT_EQ(eq.count, p.samples);

    // The matrix-free product is JᵀJ v.
    Eigen::VectorXd v(n), product(n);
    for (size_t i = 0; i < n; ++i)
      v[static_cast<Eigen::Index>(i)] = std::cos(1.0 + i);
    source.Product(moved.data(), v.data(), product.data());
    const Eigen::VectorXd expected = eq.jtj.selfadjointView<Eigen::Lower>() * v;
    EXPECT_LE((product - expected).cwiseAbs().maxCoeff(),
              1e-10 * (1.0 + expected.cwiseAbs().maxCoeff()));
  }
}

// A miss on one output shows in that output's sums alone.
TEST(MultiOutput, SumsPerOutput) {
  Problem p = ExactProblem();
  const Net net(p.layers, p.outputs);
  for (size_t k = 0; k < p.samples; k += 7) p.targets[k * 2 + 1] += 0.5;
  parallel::ThreadPool pool(1);
  LocalNormalEquationSource source(&net, p.inputs.data(), p.targets.data(),
                                   p.samples, &p.scaling, nullptr, &pool);
  const CostSummary cost = source.Cost(p.weights.data());
  EXPECT_LE(cost.output_squares[0], 1e-24);
  // Residuals are in scaled units: 0.5 x 1.3 on each of 10 samples.
  EXPECT_NEAR(cost.output_squares[1], 10 * 0.65 * 0.65, 1e-9);
}

// Output weights scale each output's part of JᵀJ and Jᵀr, not F: the
// weighted sums are the sums of each output alone (weights 1, 0 and 0, 1)
// combined.
TEST(MultiOutput, OutputWeightsScaleEachOutputsRows) {
  Problem p = ExactProblem();
  const Net net(p.layers, p.outputs);
  for (size_t k = 0; k < p.samples; k += 3) p.targets[k * 2] += 0.3;
  parallel::ThreadPool pool(2);
  LocalNormalEquationSource source(&net, p.inputs.data(), p.targets.data(),
                                   p.samples, &p.scaling, nullptr, &pool);
  NormalEquations first, second, weighted;
  source.set_output_weights({1.0, 0.0});
  source.Evaluate(p.weights.data(), &first);
  source.set_output_weights({0.0, 1.0});
  source.Evaluate(p.weights.data(), &second);
  source.set_output_weights({4.0, 0.25});
  source.Evaluate(p.weights.data(), &weighted);
  const Eigen::MatrixXd expected = 4.0 * first.jtj + 0.25 * second.jtj;
  const Eigen::MatrixXd lower = weighted.jtj.triangularView<Eigen::Lower>();
  const Eigen::MatrixXd expected_lower =
      expected.triangularView<Eigen::Lower>();
  EXPECT_LE((lower - expected_lower).cwiseAbs().maxCoeff(),
            1e-12 * expected.cwiseAbs().maxCoeff());
  EXPECT_LE((weighted.jtr - 4.0 * first.jtr - 0.25 * second.jtr)
                .cwiseAbs()
                .maxCoeff(),
            1e-12 * (1.0 + first.jtr.cwiseAbs().maxCoeff()));
  EXPECT_EQ(weighted.cost, first.cost);
  EXPECT_EQ(weighted.output_squares, first.output_squares);
  EXPECT_GT(first.output_squares[0], 0.0);
}

}  // namespace
}  // namespace lm
}  // namespace kelvane

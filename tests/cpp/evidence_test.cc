#include "lm/evidence.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>

#include "lm/penalized_normal_equation_source.h"

namespace kelvane {
namespace lm {
namespace {

// Penalised normal equations B = A + diag(penalty) of a linear model of two
// inputs (weights: bias, then two connection weights), A fixed and
// positive definite, of squared error with residual sum of squares
// `squares` over `residuals` residuals.
NormalEquations Penalised(const Eigen::VectorXd& penalty, double squares = 1.0,
                          double residuals = 50.0) {
  Eigen::Matrix3d a;
  a << 40.0, 3.0, -2.0, 3.0, 25.0, 4.0, -2.0, 4.0, 9.0;
  NormalEquations equations;
  equations.Reset(3, 1);
  equations.jtj = a;
  equations.jtj.diagonal() += penalty;
  equations.influence = squares;
  equations.slope = residuals;
  equations.influence_slope = residuals;
  return equations;
}

// MacKay's re-estimate computed directly: γ_k = 1 − p_k (B⁻¹)_kk, noise
// (2F − Σ p w²) / (N − γ), α = γ_connections / Σ_connections w² · noise.
double ExpectedAlpha(const Eigen::VectorXd& penalty, const Eigen::Vector3d& w,
                     double cost, double residuals, double* gamma) {
  const Eigen::MatrixXd inverse = Penalised(penalty).jtj.inverse();
  double connections = 0.0;
  *gamma = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double determined = 1.0 - penalty[k] * inverse(k, k);
    *gamma += determined;
    if (k > 0) connections += determined;
  }
  const double noise =
      (2.0 * cost - penalty.dot(w.cwiseAbs2())) / (residuals - *gamma);
  return connections / w.tail(2).squaredNorm() * noise;
}

TEST(Evidence, ReestimatesMacKaysPenaltyFromTheCurvature) {
  const ScaledNet net({2}, 1);
  const Eigen::VectorXd mask = ConnectionMask(net);
  ASSERT_EQ(mask, Eigen::Vector3d(0.0, 1.0, 1.0));
  const Eigen::VectorXd penalty = 0.5 * mask;
  const Eigen::Vector3d w(0.3, 1.2, -0.7);
  const double cost = 6.0;
  const double residuals = 50.0;
  Evidence evidence(&net, &mask, residuals);
  Evidence::Update update;
  const double squares = 2.0 * cost - penalty.dot(w.cwiseAbs2());
  ASSERT_TRUE(evidence.Reestimate(Penalised(penalty, squares, residuals),
                                  penalty, w, &update));
  double gamma = 0.0;
  const double alpha = ExpectedAlpha(penalty, w, cost, residuals, &gamma);
  EXPECT_NEAR(update.effective_parameters, gamma, 1e-12);
  EXPECT_EQ(update.penalty[0], 0.0);  // the bias stays free
  EXPECT_NEAR(update.penalty[1], alpha, 1e-12 * alpha);
  EXPECT_NEAR(update.penalty[2], alpha, 1e-12 * alpha);
  EXPECT_TRUE(update.moved);
}

// A robust loss's noise level: Huber's variance factor Σ(ρ'r)² N / (Σψ')²
// times the mean curvature weight Σρ' / N, per degree of freedom, with Σψ'
// at least 0.35 Σρ'; squared error's Σr² / (N − γ).
TEST(Evidence, NoiseLevelOfARobustObjective) {
  NormalEquations squared;
  squared.influence = 12.0;
  squared.slope = 40.0;
  squared.influence_slope = 40.0;
  EXPECT_DOUBLE_EQ(NoiseLevel(squared, 40.0, 30.0), 12.0 / 30.0);
  NormalEquations robust = squared;
  robust.slope = 20.0;  // half the residuals beyond the loss's bend
  robust.influence_slope = 10.0;
  EXPECT_DOUBLE_EQ(NoiseLevel(robust, 40.0, 30.0),
                   12.0 * 40.0 / (10.0 * 10.0) * 20.0 / 30.0);
  robust.influence_slope = 1.0;  // few rows inside the bend: the floor
  EXPECT_DOUBLE_EQ(NoiseLevel(robust, 40.0, 30.0),
                   12.0 * 40.0 / (7.0 * 7.0) * 20.0 / 30.0);
  robust.influence_slope = -3.0;  // a redescending loss
  EXPECT_DOUBLE_EQ(FlooredInfluenceSlope(robust), 7.0);
  robust.slope = 0.0;  // nothing left to weigh
  robust.influence_slope = 0.0;
  EXPECT_EQ(NoiseLevel(robust, 40.0, 30.0), 0.0);
}

TEST(Evidence, IteratedUpdatesSettle) {
  const ScaledNet net({2}, 1);
  const Eigen::VectorXd mask = ConnectionMask(net);
  const Eigen::Vector3d w(0.3, 1.2, -0.7);
  Evidence evidence(&net, &mask, 50.0);
  Eigen::VectorXd penalty = 1e-3 * mask;
  Evidence::Update update;
  int moves = 0;
  for (int k = 0; k < Evidence::kMaxUpdates; ++k) {
    // The objective at fixed weights under the current penalty.
    ASSERT_TRUE(
        evidence.Reestimate(Penalised(penalty, 10.0), penalty, w, &update));
    moves += update.moved;
    penalty = update.penalty;
  }
  EXPECT_FALSE(update.moved);
  EXPECT_LT(moves, Evidence::kMaxUpdates / 2);
  EXPECT_EQ(evidence.updates(), Evidence::kMaxUpdates);
}

TEST(Evidence, MatrixFreeTakesOnePenaltyAndBoundsGamma) {
  const ScaledNet net({2, 2}, 1);  // 9 weights, 6 of them connections
  const Eigen::VectorXd mask = ConnectionMask(net);
  const Eigen::VectorXd penalty = 2.0 * mask;
  NormalEquations equations;
  equations.Reset(9, 1, /*matrix_free=*/true);
  equations.diagonal = Eigen::VectorXd::LinSpaced(9, 1.0, 9.0) + penalty;
  const Eigen::VectorXd w = Eigen::VectorXd::LinSpaced(9, -1.0, 1.5);
  equations.influence = 8.0;
  for (const double residuals : {100.0, 6.0}) {
    equations.slope = residuals;
    equations.influence_slope = residuals;
    Evidence evidence(&net, &mask, residuals);
    Evidence::Update update;
    ASSERT_TRUE(evidence.Reestimate(equations, penalty, w, &update));
    // γ_k = 1 − p_k / B_kk from the diagonal alone, at most half the
    // residuals.
    const Eigen::VectorXd determined =
        Eigen::VectorXd::Ones(9) - penalty.cwiseQuotient(equations.diagonal);
    const double gamma = std::min(determined.sum(), 0.5 * residuals);
    EXPECT_NEAR(update.effective_parameters, gamma, 1e-12);
    const double noise = 8.0 / (residuals - gamma);
    const double alpha = mask.dot(determined) / mask.dot(w.cwiseAbs2()) * noise;
    for (int k = 0; k < 9; ++k) {
      EXPECT_NEAR(update.penalty[k], mask[k] * alpha, 1e-12 * alpha) << k;
    }
  }
}

TEST(Evidence, RefusesAnIndefiniteCurvatureAndStopsAtItsCap) {
  const ScaledNet net({2}, 1);
  const Eigen::VectorXd mask = ConnectionMask(net);
  const Eigen::Vector3d w(0.3, 1.2, -0.7);
  Evidence evidence(&net, &mask, 50.0);
  Evidence::Update update;
  // Rounding can leave JᵀJ indefinite; no jitter within reason mends this.
  NormalEquations indefinite;
  indefinite.Reset(3, 1);
  indefinite.jtj << 1.0, 2.0, 0.0, 2.0, 1.0, 0.0, 0.0, 0.0, 1.0;
  EXPECT_FALSE(
      evidence.Reestimate(indefinite, Eigen::Vector3d::Zero(), w, &update));
  EXPECT_EQ(update.penalty.size(), 0);
  const Eigen::VectorXd penalty = mask;
  const NormalEquations equations = Penalised(penalty);
  int granted = 1;  // the refused one counted
  while (evidence.Reestimate(equations, penalty, w, &update)) ++granted;
  EXPECT_EQ(granted, Evidence::kMaxUpdates);
}

}  // namespace
}  // namespace lm
}  // namespace kelvane

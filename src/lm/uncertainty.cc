#include "lm/uncertainty.h"

#include <Eigen/Eigenvalues>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <limits>

#include "lm/evidence.h"

namespace kelvane {
namespace lm {
namespace {

// With D a positive diagonal (see BaseDiagonal), B = D^½ K D^½ and B⁻¹ = D^-½
// (I − Σ c_i u_i u_iᵀ) D^-½ over K's eigenpairs (θ_i, u_i), c_i = 1 − 1/θ_i:
// directions where the data add nothing to the penalty (θ = 1) drop out, so a
// few Lanczos steps on products with B find all that matters, at any number of
// weights. The covariance is then exact on the Krylov space the steps
// span and the penalty's prior variance elsewhere.
//
// Directions along which B is below this share of its largest eigenvalue
// are ones the data leave undetermined (the bias of a saturated unit against
// the next layer's, which move predictions together): their inverse is rounding
// noise, large enough to swamp every other direction's variance, so they
// carry no variance (a pseudo-inverse).
constexpr double kUndetermined = 1e-12;
// Eigenpairs whose |c| is below this are left out of the factor.
constexpr double kNegligible = 1e-10;
// A Ritz pair counts as converged once its residual is below this share
// of its eigenvalue (the variance along it is 1/θ), or of the largest one
// times kUndetermined; the steps stop when every pair that matters has
// (checked after kCheckSteps steps, then each time the count has grown by
// a quarter), or at kMaxSteps: beyond N m + (biases) + 1 steps they stop
// anyway, K − I being of no higher rank.
constexpr double kConverged = 1e-9;
constexpr Eigen::Index kCheckSteps = 20;
constexpr Eigen::Index kMaxSteps = 2000;
// And at most as many as keep the basis within this many bytes.
constexpr double kBasisBytes = 256.0 * (1 << 20);

// D: the penalty on penalised weights, B's own diagonal on the others, so
// that K is near 1 on its diagonal and Lanczos resolves every direction
// alike (Jacobi's scaling keeps B's null directions null in K); but at
// least kBaseFloor of B's largest diagonal entry: a weight the data barely
// determine (a dead unit's bias) would otherwise carry its 1 / B_ii into
// every direction of K it shares, beyond the reach of the pseudo-inverse.
constexpr double kBaseFloor = 1e-2;

Eigen::VectorXd BaseDiagonal(const Eigen::VectorXd& penalty,
                             const Eigen::VectorXd& curvature_diagonal) {
  const double floor = kBaseFloor * curvature_diagonal.maxCoeff();
  Eigen::VectorXd d(penalty.size());
  for (Eigen::Index i = 0; i < d.size(); ++i) {
    const double base = std::max(curvature_diagonal(i), floor);
    d(i) = penalty(i) > 0.0 ? penalty(i) : (base > 0.0 ? base : 1.0);
  }
  return d;
}

struct Eigenpairs {
  Eigen::VectorXd values;   // θ
  Eigen::MatrixXd vectors;  // P x k, orthonormal
};

// Whether every Ritz pair of the tridiagonal T (steps so far) that matters
// has converged, `beta` the norm of the next Lanczos vector.
bool Converged(const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>& ritz,
               double beta) {
  const Eigen::VectorXd& theta = ritz.eigenvalues();
  const double largest = theta.cwiseAbs().maxCoeff();
  const auto last = ritz.eigenvectors().rows() - 1;
  for (Eigen::Index i = 0; i < theta.size(); ++i) {
    const bool matters = std::abs(1.0 - 1.0 / theta(i)) > kNegligible;
    const double residual = beta * std::abs(ritz.eigenvectors()(last, i));
    const double tolerance =
        kConverged * std::max(std::abs(theta(i)), kUndetermined * largest);
    if (matters && residual > tolerance) return false;
  }
  return true;
}

Eigen::MatrixXd Tridiagonal(const std::vector<double>& alpha,
                            const std::vector<double>& beta) {
  const auto n = static_cast<Eigen::Index>(alpha.size());
  Eigen::MatrixXd t = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    t(i, i) = alpha[static_cast<size_t>(i)];
    if (i + 1 < n) t(i, i + 1) = t(i + 1, i) = beta[static_cast<size_t>(i)];
  }
  return t;
}

// K's eigenpairs on the Krylov space of a fixed start (one that no
// structured direction is orthogonal to), by Lanczos steps with full
// reorthogonalisation.
Eigenpairs Lanczos(const CurvatureProduct& k_times, Eigen::Index p,
                   Eigen::Index most) {
  Eigen::MatrixXd q(p, most + 1);
  for (Eigen::Index i = 0; i < p; ++i) q(i, 0) = std::sin(1.0 + double(i));
  q.col(0).normalize();
  std::vector<double> alpha, beta;
  Eigen::VectorXd w(p);
  Eigen::Index check = kCheckSteps;
  for (Eigen::Index j = 0; j < most; ++j) {
    k_times(q.col(j), &w);
    alpha.push_back(q.col(j).dot(w));
    for (int pass = 0; pass < 2; ++pass) {
      w -= q.leftCols(j + 1) * (q.leftCols(j + 1).transpose() * w);
    }
    const double b = w.norm();
    const double scale = std::abs(*std::max_element(
        alpha.begin(), alpha.end(),
        [](double x, double y) { return std::abs(x) < std::abs(y); }));
    // An invariant subspace: the start holds no more directions.
    if (!(b > 1e-13 * scale)) break;
    if (j + 1 == check) {
      check += std::max(kCheckSteps, check / 4);
      if (Converged(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(
                        Tridiagonal(alpha, beta)),
                    b)) {
        break;
      }
    }
    beta.push_back(b);
    q.col(j + 1) = w / b;
  }
  const auto steps = static_cast<Eigen::Index>(alpha.size());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(
      Tridiagonal(alpha, beta));
  return {ritz.eigenvalues(), q.leftCols(steps) * ritz.eigenvectors()};
}

// The fold's linear part (without the targets' offsets) as a sparse
// matrix: d w_raw / d w.
Eigen::SparseMatrix<double> FoldMatrix(const ScaledNet& net, Scaling linear) {
  std::fill(linear.target_offset.begin(), linear.target_offset.end(), 0.0);
  const auto p = static_cast<Eigen::Index>(net.num_parameters());
  std::vector<Eigen::Triplet<double>> entries;
  Eigen::VectorXd unit = Eigen::VectorXd::Zero(p);
  for (Eigen::Index c = 0; c < p; ++c) {
    unit(c) = 1.0;
    const std::vector<double> column = FoldScaling(net, linear, unit);
    unit(c) = 0.0;
    for (Eigen::Index r = 0; r < p; ++r) {
      const double v = column[static_cast<size_t>(r)];
      if (v != 0.0) entries.emplace_back(r, c, v);
    }
  }
  Eigen::SparseMatrix<double> fold(p, p);
  fold.setFromTriplets(entries.begin(), entries.end());
  return fold;
}

// σ² D^-½ (I − Σ c u uᵀ) D^-½ carried to the caller's units.
CovarianceFactor Factor(const ScaledNet& net, const Scaling& scaling,
                        double noise, const Eigen::VectorXd& d,
                        const Eigen::MatrixXd& kept, const Eigen::VectorXd& c) {
  const Eigen::SparseMatrix<double> fold = FoldMatrix(net, scaling);
  const Eigen::VectorXd prior = noise * d.cwiseInverse();
  const Eigen::SparseMatrix<double> s =
      fold * prior.asDiagonal() * fold.transpose();
  CovarianceFactor out;
  for (Eigen::Index col = 0; col < s.outerSize(); ++col) {
    for (Eigen::SparseMatrix<double>::InnerIterator it(s, col); it; ++it) {
      out.rows.push_back(it.row());
      out.cols.push_back(it.col());
      out.values.push_back(it.value());
    }
  }
  // Row after row: the transpose's columns.
  const Eigen::MatrixXd vt =
      (fold * (d.cwiseSqrt().cwiseInverse().asDiagonal() * kept)).transpose();
  out.vectors.assign(vt.data(), vt.data() + vt.size());
  for (Eigen::Index i = 0; i < c.size(); ++i)
    out.weights.push_back(-noise * c(i));
  return out;
}

// B⁻¹ = D⁻¹ − D^-½ U diag(c) Uᵀ D^-½ over the directions that matter.
struct FactoredInverse {
  Eigen::VectorXd d;
  Eigen::MatrixXd vectors;  // U: P x k
  Eigen::VectorXd c;
};

// The directions that matter among K's eigenpairs, each with its c: 1 for
// one the data leave undetermined (B's Rayleigh quotient along D^-½ u
// below kUndetermined of B's largest eigenvalue, estimated from below by
// its largest diagonal entry or quotient), as a pseudo-inverse of B would
// leave it out.
void KeepDirections(const Eigenpairs& pairs, const Eigen::VectorXd& root,
                    double largest_diagonal, FactoredInverse* out) {
  const Eigen::VectorXd rayleigh = pairs.values.cwiseQuotient(
      (root.cwiseAbs2().transpose() * pairs.vectors.cwiseAbs2()).transpose());
  const double floor =
      kUndetermined * std::max(largest_diagonal, rayleigh.maxCoeff());
  const Eigen::VectorXd c =
      (rayleigh.array() > floor)
          .select(1.0 - pairs.values.array().inverse(), 1.0);
  const auto kept = (c.array().abs() > kNegligible).count();
  out->vectors.resize(root.size(), kept);
  out->c.resize(kept);
  for (Eigen::Index i = 0, k = 0; i < c.size(); ++i) {
    if (!(std::abs(c(i)) > kNegligible)) continue;
    out->vectors.col(k) = pairs.vectors.col(i);
    out->c(k++) = c(i);
  }
}

// B⁻¹ from Lanczos steps on K (all P of them where JᵀJ is formed, else
// as many as kMaxSteps and kBasisBytes allow); false where they are not
// finite.
bool InverseOf(const NormalEquations& penalised,
               const CurvatureProduct& product, const Eigen::VectorXd& penalty,
               FactoredInverse* out) {
  out->d = BaseDiagonal(penalty, penalised.Diagonal());
  const Eigen::VectorXd root = out->d.cwiseSqrt().cwiseInverse();
  const auto p = static_cast<Eigen::Index>(root.size());
  const CurvatureProduct k_times = [&](const Eigen::VectorXd& v,
                                       Eigen::VectorXd* result) {
    product(root.cwiseProduct(v), result);
    *result = root.cwiseProduct(*result);
  };
  const auto affordable =
      static_cast<Eigen::Index>(kBasisBytes / (8.0 * static_cast<double>(p)));
  const Eigen::Index most =
      penalised.matrix_free() ? std::min({p, kMaxSteps, affordable}) : p;
  const Eigenpairs pairs = Lanczos(k_times, p, most);
  if (!pairs.values.allFinite() || !pairs.vectors.allFinite()) return false;
  KeepDirections(pairs, root, penalised.Diagonal().maxCoeff(), out);
  return true;
}

}  // namespace

bool ComputeUncertainty(const ScaledNet& net, const Scaling& scaling,
                        const NormalEquations& penalised,
                        const CurvatureProduct& product,
                        const Eigen::VectorXd& penalty, double count,
                        Uncertainty* out) {
  FactoredInverse inverse;
  if (!InverseOf(penalised, product, penalty, &inverse)) return false;
  const Eigen::VectorXd& d = inverse.d;
  // diag(B⁻¹) = 1/d − Σ c (D^-½ u)², for γ.
  const Eigen::VectorXd inverse_diagonal =
      d.cwiseInverse() -
      d.cwiseInverse().cwiseProduct(inverse.vectors.cwiseAbs2() * inverse.c);
  out->effective_parameters =
      DeterminedParameters(penalty, inverse_diagonal).sum();
  const auto m = static_cast<double>(net.num_outputs());
  const double residual_freedom = count * m - out->effective_parameters;
  if (!(residual_freedom >= 1.0)) {
    // No residual is left to tell the noise from the fit: any spread
    // given would be made up.
    out->covariance = CovarianceFactor();
    out->noise_variance.assign(net.num_outputs(),
                               std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  // σ² of the objective (Σr² / (N m − γ) for squared error; a robust
  // loss's, see NoiseLevel), and each output's noise scaled alike: by
  // Huber's variance factor of one residual over the plain mean square.
  const double noise = NoiseLevel(penalised, count * m, residual_freedom);
  const double mean_slope = FlooredInfluenceSlope(penalised) / (count * m);
  const double robust = penalised.sum_squares > 0.0 && mean_slope > 0.0
                            ? penalised.influence / (mean_slope * mean_slope) /
                                  penalised.sum_squares
                            : 1.0;
  out->covariance = Factor(net, scaling, noise, d, inverse.vectors, inverse.c);
  out->noise_variance.clear();
  for (size_t j = 0; j < net.num_outputs(); ++j) {
    const double ts = scaling.target_scale[j];
    const double freedom = std::max(count - out->effective_parameters / m, 1.0);
    out->noise_variance.push_back(
        robust * penalised.output_squares[static_cast<Eigen::Index>(j)] /
        freedom / ts / ts);
  }
  return true;
}

}  // namespace lm
}  // namespace kelvane

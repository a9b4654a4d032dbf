// The instruction-set levels: which one runs, that each level's kernels are
// that level's own code, and that every level computes what an independent
// computation and the baseline level do.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "ann/network.h"
#include "simd/kernels.h"
#include "simd/level.h"
#include "simd_levels.h"

namespace kelvane {
namespace {

using simd::Level;

TEST(SimdLevel, TheProcessorsLevelCappedByTheEnvironment) {
  struct Case {
    std::optional<Level> supported;
    const char* cap;
    Level expected;
  };
  // Without a cap, or with an empty one, the supported level stands. Otherwise the lower of the
  // two wins, and the cap's letter case does not matter.
  const Case cases[] = {
      {Level::kAvx512, nullptr, Level::kAvx512},
      {Level::kAvx512, "", Level::kAvx512},
      {Level::kAvx512, "avx2", Level::kAvx2},
      {Level::kAvx512, "AVX2", Level::kAvx2},
      {Level::kAvx512, "baseline", Level::kBaseline},
      {Level::kAvx2, "avx512", Level::kAvx2},  // a cap, never a promotion
      {Level::kBaseline, "avx2", Level::kBaseline},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simd::ChooseLevel(c.supported, c.cap), c.expected) << c.cap;
  }
  // An unknown name throws instead of being ignored, and so does a known one with a leading space.
  // A processor with no supported level throws even without a cap.
  EXPECT_THROW(simd::ChooseLevel(Level::kAvx2, "sse2"), std::runtime_error);
  EXPECT_THROW(simd::ChooseLevel(Level::kAvx2, " avx2"), std::runtime_error);
  EXPECT_THROW(simd::ChooseLevel(std::nullopt, nullptr), std::runtime_error);
  for (const Level level : simd::kLevels) {
    EXPECT_EQ(simd::LevelByName(simd::LevelName(level)), level);
  }
}

#if defined(__x86_64__)
TEST(SimdLevel, EachLevelRunsCodeCompiledForIt) {
  // A template that every level instantiates reports the vector width of
  // the copy a level calls: had the linker merged the levels' copies, they
  // would all report one width.
  const int double_lanes[] = {2, 4, 8};
  // Both tables are indexed by the numeric value of the level, so their order must follow the
  // enumeration. Each step doubles the register: 128 bits hold 2 doubles or 4 floats, 512 bits
  // hold 8 or 16.
  const int float_lanes[] = {4, 8, 16};
  const std::vector<const simd::Kernels*> levels = RunnableLevels();
  ASSERT_FALSE(levels.empty());
  for (const simd::Kernels* kernels : levels) {
    const int l = static_cast<int>(kernels->level);
    EXPECT_EQ(kernels->double_lanes(), double_lanes[l]);
    EXPECT_EQ(kernels->float_lanes(), float_lanes[l]);
  }
  // The active table is the highest runnable one only when the environment sets no cap, so the
  // check is skipped if the variable exists.
  if (std::getenv("KELVANE_SIMD") == nullptr) {
    EXPECT_EQ(&simd::Active(), levels.back());
  }
}
#endif

template <typename T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

// Outputs of a tanh network by plain loops in double precision.
Eigen::MatrixXd PlainForward(const ann::Layout& layout, const double* w,
                             const Eigen::MatrixXd& x) {
  // Samples are columns: a holds the current layer's activations, one row per unit, and is
  // replaced after each transition.
  Eigen::MatrixXd a = x;
  for (size_t t = 0; t < layout.num_transitions(); ++t) {
    Eigen::MatrixXd z(static_cast<Eigen::Index>(layout.rows(t)), a.cols());
    const auto weights = layout.Weights(w, t);
    const auto biases = layout.Biases(w, t);
    for (Eigen::Index k = 0; k < a.cols(); ++k) {
      for (Eigen::Index r = 0; r < z.rows(); ++r) {
        double sum = biases[r];
        for (Eigen::Index c = 0; c < a.rows(); ++c) {
          sum += weights(r, c) * a(c, k);
        }
        // The last transition stays linear; tanh applies to the hidden ones only.
        z(r, k) = t + 1 < layout.num_transitions() ? std::tanh(sum) : sum;
      }
    }
    a = z;
  }
  return a;
}

// What one level's passes give on a fixed problem of several outputs.
template <typename T>
struct Passes {
  // One row per output and one column per sample, as in jvp below.
  Matrix<T> outputs;
  std::vector<Matrix<T>> jacobians;  // per output: samples x weights
  Matrix<T> jvp;
  // A single column of one entry per parameter, summed over samples and outputs.
  Matrix<T> vjp;
};

// Runs forward first and copies the outputs out of the workspace at once, since the same workspace
// is then handed to the other passes.
template <typename T, typename Tanh>
Passes<T> RunPasses(const simd::Kernels& kernels,
                    const ann::Network<T, Tanh>& net, const std::vector<T>& w,
                    const Matrix<T>& x, const std::vector<T>& v,
                    const Matrix<T>& u) {
  const auto& passes = kernels.network<T, Tanh>();
  const auto p = static_cast<Eigen::Index>(net.num_parameters());
  typename ann::Network<T, Tanh>::Workspace workspace;
  Passes<T> out;
  passes.forward(net, w.data(), x, &workspace);
  out.outputs = workspace.activations.back();
  for (size_t j = 0; j < net.num_outputs(); ++j) {
    // Row-major with a stride of p, so that each sample's derivatives lie side by side in the
    // buffer the kernel fills; push_back converts it to the column-major type.
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows(
        x.cols(), p);
    passes.jacobian(net, w.data(), x, &workspace, rows.data(), p, j, true);
    out.jacobians.push_back(rows);
  }
  out.jvp =
      passes.jacobian_vector_product(net, w.data(), v.data(), x, &workspace);
  // The pass adds to its target, so it has to start from zero.
  out.vjp = Matrix<T>::Zero(p, 1);
  passes.add_vector_jacobian_product(net, w.data(), u, x, &workspace,
                                     out.vjp.data());
  return out;
}

// Largest entry difference over the largest expected magnitude, but never over less than 1, so
// small results are held to an absolute bound. A difference of 5e-11 gives 1e-12 when the largest
// expected entry is 50, and stays 5e-11 when it is 0.01.
template <typename T>
double RelativeError(const Matrix<T>& got, const Matrix<T>& expected) {
  const double scale =
      std::max(1.0, static_cast<double>(expected.cwiseAbs().maxCoeff()));
  return static_cast<double>((got - expected).cwiseAbs().maxCoeff()) / scale;
}

// Every level's passes against plain loops (outputs), against each other's
// relations (J v and Jᵀ u from the Jacobian) and against the baseline's.
template <typename T, typename Tanh>
void ExpectLevelsAgree(double tolerance) {
  const std::vector<size_t> layers{5, 9, 6};
  const ann::Network<T, Tanh> net(layers, 2);
  const auto p = static_cast<Eigen::Index>(net.num_parameters());
  const Eigen::Index n = 37;  // not a multiple of any vector width
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  // Numbers are drawn in double and cast afterwards, so float and double runs see the same problem
  // up to rounding. The order of the draws fixes the values.
  const auto draw = [&](Eigen::Index rows, Eigen::Index cols, double scale) {
    Eigen::MatrixXd m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m(k) = scale * normal(rng);
    return m;
  };
  const Eigen::MatrixXd w64 = draw(p, 1, 0.5);
  const Eigen::MatrixXd x64 = draw(5, n, 1.0);
  const Matrix<T> x = x64.cast<T>();
  const Matrix<T> wm = w64.cast<T>();
  const Matrix<T> vm = draw(p, 1, 1.0).template cast<T>();
  const Matrix<T> u = draw(2, n, 1.0).template cast<T>();
  const std::vector<T> w(wm.data(), wm.data() + p);
  const std::vector<T> v(vm.data(), vm.data() + p);
  // Uses the weights and inputs before their cast to T, so for float the tolerance must also
  // absorb the rounding of the data.
  const Eigen::MatrixXd plain = PlainForward(net, w64.data(), x64);

  const std::vector<const simd::Kernels*> levels = RunnableLevels();
  ASSERT_FALSE(levels.empty());
  // RunnableLevels lists the lowest level first, so front() is the reference. The loop meets it
  // again, where comparing it with itself proves nothing, but the plain loops and the Jacobian
  // relations still test it.
  const Passes<T> baseline = RunPasses(*levels.front(), net, w, x, v, u);
  for (const simd::Kernels* kernels : levels) {
    SCOPED_TRACE(simd::LevelName(kernels->level));
    const Passes<T> got = RunPasses(*kernels, net, w, x, v, u);
    EXPECT_LE(RelativeError<double>(got.outputs.template cast<double>(), plain),
              tolerance);
    Matrix<T> jv(2, n);
    Matrix<T> jtu = Matrix<T>::Zero(p, 1);
    for (Eigen::Index j = 0; j < 2; ++j) {
      // Each Jacobian is samples by parameters, so its product with v is a column over the
      // samples, turned into row j. The transposed product is summed over the outputs, as the pass
      // does.
      jv.row(j) = (got.jacobians[j] * vm).transpose();
      jtu += got.jacobians[j].transpose() * u.row(j).transpose();
      EXPECT_LE(RelativeError<T>(got.jacobians[j], baseline.jacobians[j]),
                tolerance);
    }
    EXPECT_LE(RelativeError<T>(got.jvp, jv), tolerance);
    EXPECT_LE(RelativeError<T>(got.vjp, jtu), tolerance);
    EXPECT_LE(RelativeError<T>(got.outputs, baseline.outputs), tolerance);
    EXPECT_LE(RelativeError<T>(got.jvp, baseline.jvp), tolerance);
    EXPECT_LE(RelativeError<T>(got.vjp, baseline.vjp), tolerance);
  }
}

TEST(SimdLevel, NetworkPassesAgreeOnEveryLevel) {
  // The bounds are some thousands of rounding units for double and under a hundred for float.
  ExpectLevelsAgree<double, ann::VectorTanh>(1e-12);
  ExpectLevelsAgree<double, ann::LibmTanh>(1e-12);
  ExpectLevelsAgree<float, ann::VectorTanh>(1e-5);
  ExpectLevelsAgree<float, ann::LibmTanh>(1e-5);
}

TEST(SimdLevel, LinearAlgebraOnEveryLevel) {
  const Eigen::Index p = 70;
  const Eigen::Index m = 45;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto draw = [&](Eigen::Index rows, Eigen::Index cols) {
    Eigen::MatrixXd out(rows, cols);
    for (Eigen::Index k = 0; k < out.size(); ++k) out(k) = normal(rng);
    return out;
  };
  // Here a column is a sample, so JᵀJ is written j * j.transpose() and has size p.
  const Eigen::MatrixXd j = draw(p, m);
  const Eigen::VectorXd r = draw(m, 1);
  const Eigen::MatrixXd b = draw(p, p);
  // Adding p times the identity keeps every eigenvalue at about 70 or more, so the solves are well
  // conditioned and the tight tolerance holds.
  const Eigen::MatrixXd spd =
      b * b.transpose() +
      static_cast<double>(p) * Eigen::MatrixXd::Identity(p, p);
  const Eigen::VectorXd rhs = draw(p, 1);
  const auto near = [](const Eigen::MatrixXd& got,
                       const Eigen::MatrixXd& expected) {
    return (got - expected).cwiseAbs().maxCoeff() <=
           1e-11 * std::max(1.0, expected.cwiseAbs().maxCoeff());
  };

  for (const simd::Kernels* kernels : RunnableLevels()) {
    SCOPED_TRACE(simd::LevelName(kernels->level));
    // Sums start from what is there.
    Eigen::MatrixXd jtj = Eigen::MatrixXd::Identity(p, p);
    Eigen::VectorXd jtr = Eigen::VectorXd::Ones(p);
    // Only the lower triangle of the sum is compared.
    kernels->add_normal_equations(j, r, &jtj, &jtr);
    const Eigen::MatrixXd expected =
        j * j.transpose() + Eigen::MatrixXd::Identity(p, p);
    EXPECT_TRUE(near(jtj.triangularView<Eigen::Lower>(),
                     expected.triangularView<Eigen::Lower>()));
    EXPECT_TRUE(near(jtr, j * r + Eigen::VectorXd::Ones(p)));
    // The second kernel accumulates just the diagonal of the same product. Starting from ones
    // matches the identity in expected; jtr is cleared, so its reference has no added ones.
    Eigen::VectorXd diagonal = Eigen::VectorXd::Ones(p);
    jtr.setZero();
    kernels->add_gradient(j, r, &diagonal, &jtr);
    EXPECT_TRUE(near(diagonal, expected.diagonal()));
    EXPECT_TRUE(near(jtr, j * r));

    // The factor solves the system; the inverse and its Gram matrix give
    // the system's inverse.
    Eigen::MatrixXd factor = spd;
    // Huge values above the diagonal would ruin the results if a kernel read them: input and
    // factor live in the lower triangle alone.
    factor.triangularView<Eigen::StrictlyUpper>().setConstant(1e300);
    ASSERT_TRUE(kernels->cholesky(factor));
    Eigen::VectorXd x = rhs;
    // Solves in place: x enters as the right-hand side and leaves as the solution.
    kernels->cholesky_solve(factor, x);
    EXPECT_TRUE(near(spd * x, rhs));
    Eigen::MatrixXd inverse;
    kernels->lower_inverse(factor, &inverse);
    Eigen::MatrixXd gram;
    // With spd = L Lᵀ, the Gram matrix of L's inverse is L⁻ᵀ L⁻¹, the inverse of spd. The product
    // below reads both triangles, so gram must be filled completely.
    kernels->lower_gram(inverse, &gram);
    EXPECT_TRUE(near(spd * gram, Eigen::MatrixXd::Identity(p, p)));
    // All eigenvalues are negative here, so the factorisation must report failure through its
    // return value.
    Eigen::MatrixXd indefinite = -spd;
    EXPECT_FALSE(kernels->cholesky(indefinite));

    // Quadratic forms gᵀ C g, column by column.
    Eigen::MatrixXd product;
    std::vector<double> forms(static_cast<size_t>(m));
    kernels->quadratic_forms(spd, j, &product, forms.data());
    for (Eigen::Index k = 0; k < m; ++k) {
      const double form = j.col(k).dot(spd * j.col(k));
      // A purely relative bound works because spd makes each form positive.
      EXPECT_NEAR(forms[static_cast<size_t>(k)], form, 1e-11 * form);
    }
  }
}

}  // namespace
}  // namespace kelvane

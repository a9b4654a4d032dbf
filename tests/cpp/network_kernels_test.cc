// The vectorised tanh against the C library, the threaded predictor against
// the reference evaluator, and the thread pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ann/generic_evaluator.h"
#include "ann/predictor.h"
#include "parallel/thread_pool.h"
#include "random_fill.h"
#include "simd_levels.h"

namespace kelvane {
namespace {

int64_t Ordered(double x) {
  int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits < 0 ? std::numeric_limits<int64_t>::min() - bits : bits;
}

// |y - tanh(x)| in units of the last place of the double nearest tanh(x),
// against the long-double tanh.
double UlpsFromTanh(double y, double x) {
  const long double exact = std::tanh(static_cast<long double>(x));
  const double nearest = static_cast<double>(exact);
  const double ulp =
      std::nextafter(nearest, std::numeric_limits<double>::infinity()) -
      nearest;
  return static_cast<double>(std::fabs(y - exact) / ulp);
}

TEST(VectorTanh, WithinOneUlpOnEveryLevel) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> x;
  for (int k = 0; k < 400000; ++k) {
    // Every binade from 2^-60 to 2^5, then densely where the kernel
    // changes method and rounding is closest to the edge.
    const int binade = static_cast<int>(std::floor(-60.0 + 66.0 * unit(rng)));
    x.push_back((k % 2 ? -1.0 : 1.0) * std::ldexp(1.0 + unit(rng), binade));
    x.push_back((k % 2 ? -1.0 : 1.0) * (0.5 + 2.5 * unit(rng)));
  }
  x.insert(x.end(), {0.0, -0.0, 1e-310, -1e-310, 0.625, -0.625,
                     std::nextafter(0.625, 0.0), 19.0, 19.1, 710.0, -710.0,
                     1e300, std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()});
  for (const simd::Kernels* kernels : RunnableLevels()) {
    SCOPED_TRACE(simd::LevelName(kernels->level));
    std::vector<double> y = x;
    kernels->vector_tanh(y.data(), static_cast<Eigen::Index>(y.size()));
    double worst = 0.0;
    int64_t worst_libm = 0;
    for (size_t k = 0; k < x.size(); ++k) {
      worst = std::max(worst, UlpsFromTanh(y[k], x[k]));
      worst_libm = std::max<int64_t>(
          worst_libm, std::llabs(Ordered(y[k]) - Ordered(std::tanh(x[k]))));
      EXPECT_EQ(std::signbit(y[k]), std::signbit(x[k]));
    }
    // The baseline level runs SLEEF's 1-ulp tanh, which strays just past
    // 1 ulp for values below 2^-52 (where tanh(x) rounds to x).
    EXPECT_LE(worst, kernels->level == simd::Level::kBaseline ? 1.001 : 1.0);
    EXPECT_LE(worst_libm, 2);
    // Every length, so that each tail goes through the padded vector.
    for (Eigen::Index n = 1; n <= 17; ++n) {
      std::vector<double> part(x.begin(), x.begin() + n);
      kernels->vector_tanh(part.data(), n);
      for (Eigen::Index k = 0; k < n; ++k) EXPECT_EQ(part[k], y[k]);
    }
    double nan = std::nan("");
    kernels->vector_tanh(&nan, 1);
    EXPECT_TRUE(std::isnan(nan));
  }
}

template <typename T>
void ExpectPredictorMatchesEvaluator(double tolerance) {
  const std::vector<size_t> layers{5, 8, 6};
  ann::GenericEvaluator<double> reference(layers);
  const size_t num_samples = 1300;  // blocks of 512 and a short one
  std::vector<double> inputs(5 * num_samples), targets(1),
      weights(reference.num_parameters());
  FillRandomProblem(4, 0.6, &inputs, &targets, &weights);
  reference.set_weights(weights.data());
  const Eigen::MatrixXd expected = reference.Evaluate(
      Eigen::Map<const Eigen::MatrixXd>(inputs.data(), 5, num_samples));
  const std::vector<T> w(weights.begin(), weights.end());
  const std::vector<T> x(inputs.begin(), inputs.end());
  ann::Predictor<T> predictor(layers, w.data());
  // Threads 1 and 3 on the calling thread (too little work to share), then
  // 3 with the pool forced: every path must give the same outputs.
  for (const auto& [threads, parallel_flops] :
       {std::pair{1, ann::Predictor<T>::kParallelFlops},
        std::pair{3, ann::Predictor<T>::kParallelFlops}, std::pair{3, 0.0}}) {
    predictor.set_parallel_flops(parallel_flops);
    std::vector<T> same(num_samples), converted(num_samples);
    size_t bad = 0;
    ASSERT_TRUE(
        predictor.Predict(x.data(), num_samples, same.data(), threads, &bad));
    ASSERT_TRUE(predictor.Predict(inputs.data(), num_samples, converted.data(),
                                  threads, &bad));
    for (size_t k = 0; k < num_samples; ++k) {
      EXPECT_NEAR(same[k], expected(0, k), tolerance);
      EXPECT_NEAR(converted[k], expected(0, k), tolerance);
    }
  }
}

TEST(Predictor, FindsTheFirstNonFiniteInputOnEveryPath) {
  const std::vector<size_t> layers{3, 4};
  std::vector<double> weights(ann::Layout(layers).num_parameters(), 0.1);
  ann::Predictor<double> predictor(layers, weights.data());
  const size_t num_samples = 2000;  // four blocks
  std::vector<double> inputs(3 * num_samples, 0.5), out(num_samples);
  inputs[3 * 1900 + 2] = std::numeric_limits<double>::infinity();
  inputs[3 * 700 + 1] = std::numeric_limits<double>::quiet_NaN();
  for (double parallel_flops : {ann::Predictor<double>::kParallelFlops, 0.0}) {
    predictor.set_parallel_flops(parallel_flops);
    size_t bad = 0;
    EXPECT_FALSE(
        predictor.Predict(inputs.data(), num_samples, out.data(), 2, &bad));
    EXPECT_EQ(bad, 3 * 700 + 1);
  }
}

TEST(Predictor, MatchesReferenceEvaluator) {
  ExpectPredictorMatchesEvaluator<double>(1e-13);
  ExpectPredictorMatchesEvaluator<float>(2e-5);
}

TEST(ThreadPool, RunsEveryIndexOnceAndRethrows) {
  for (int threads : {1, 2, 5}) {
    parallel::ThreadPool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (size_t count : {size_t{0}, size_t{1}, size_t{1000}}) {
      std::vector<std::atomic<int>> seen(count);
      pool.ParallelFor(count, [&](size_t index, int slot) {
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, threads);
        ++seen[index];
      });
      for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    }
    EXPECT_THROW(pool.ParallelFor(100,
                                  [](size_t index, int) {
                                    if (index == 37)
                                      throw std::range_error("x");
                                  }),
                 std::range_error);
    // Still usable afterwards, with the workers asleep (after their spin)
    // and with the caller waiting long enough to block on them.
    std::this_thread::sleep_for(10 * parallel::ThreadPool::kSpin);
    std::atomic<int> total{0};
    std::atomic<bool> worker_ran{false};
    pool.ParallelFor(10, [&](size_t, int slot) {
      if (slot != 0 && !worker_ran.exchange(true)) {
        std::this_thread::sleep_for(5 * parallel::ThreadPool::kSpin);
      }
      while (threads > 1 && !worker_ran) std::this_thread::yield();
      ++total;
    });
    EXPECT_EQ(total.load(), 10);
  }
}

}  // namespace
}  // namespace kelvane

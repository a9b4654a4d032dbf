// Where double-precision evaluation spends its time: the C library's scalar
// tanh, which the double network uses element by element, against glibc's
// vector tanh (libmvec) and Eigen's float tanh. Prints a Markdown table with
// nanoseconds per element and the largest difference from the scalar tanh.

#include <Eigen/Core>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#if defined(__AVX512F__)
#include <immintrin.h>
// Declared by hand with C linkage, so the name reaches the linker unchanged and resolves in
// libmvec.
extern "C" __m512d _ZGVeN8v_tanh(__m512d);
#endif

namespace {

// Takes the fastest of seven runs, the one least disturbed by other work and by first-touch page
// faults. The body must process all the elements on each call.
template <typename F>
double NanosecondsPerElement(F&& body, size_t elements) {
  double best = 1e300;
  for (int repeat = 0; repeat < 7; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    best = std::min(best, seconds);
  }
  return 1e9 * best / static_cast<double>(elements);
}

int64_t UlpDistance(double a, double b) {
  int64_t ia, ib;
  std::memcpy(&ia, &a, 8);
  std::memcpy(&ib, &b, 8);
  // Negative doubles have the sign bit set and sort backwards as integers. This maps -0.0 to 0 and
  // the smallest negative value to -1, so distances run on across zero. For tanh's range of [-1,
  // 1] the difference below cannot overflow, as the bits of 1.0 are less than 2^62.
  if (ia < 0) ia = INT64_MIN - ia;
  if (ib < 0) ib = INT64_MIN - ib;
  return ia > ib ? ia - ib : ib - ia;
}

}  // namespace

int main() {
  // 4,194,304 elements, 32 MiB per array of doubles. The AVX-512 loop has no remainder step and
  // relies on this being a multiple of 8.
  const size_t n = size_t{1} << 22;
  std::vector<double> x(n), scalar(n), vector(n);
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal(0.0, 2.0);
  for (double& v : x) v = normal(rng);

  std::printf(
      "| tanh | ns / element | largest difference from libm |\n"
      "|---|---|---|\n");
  const double t_scalar = NanosecondsPerElement(
      [&] {
        // The results are kept as the reference for the vector version's error.
        for (size_t k = 0; k < n; ++k) scalar[k] = std::tanh(x[k]);
      },
      n);
  std::printf("| libm tanh, double, one call per element (used) | %.2f | – |\n",
              t_scalar);
#if defined(__AVX512F__)
  const double t_vector = NanosecondsPerElement(
      [&] {
        for (size_t k = 0; k < n; k += 8) {
          // Unaligned access, since std::vector does not promise 64-byte alignment.
          _mm512_storeu_pd(&vector[k], _ZGVeN8v_tanh(_mm512_loadu_pd(&x[k])));
        }
      },
      n);
  int64_t worst = 0;
  for (size_t k = 0; k < n; ++k) {
    worst = std::max(worst, UlpDistance(scalar[k], vector[k]));
  }
  std::printf("| libmvec tanh, double, 8 lanes (AVX-512) | %.2f | %lld ulp |\n",
              t_vector, static_cast<long long>(worst));
#endif
  // Narrowed before the timing starts, so the conversion is not charged to tanh.
  Eigen::ArrayXf xf = Eigen::Map<Eigen::ArrayXd>(x.data(), n).cast<float>();
  Eigen::ArrayXf yf(n);
  const double t_float = NanosecondsPerElement([&] { yf = xf.tanh(); }, n);
  double worst_float = 0;
  for (size_t k = 0; k < n; ++k) {
    // The reference takes the rounded float input, so the error of narrowing x is left out.
    worst_float = std::max(worst_float,
                           std::fabs(double(yf[k]) - std::tanh(double(xf[k]))));
  }
  std::printf(
      "| Eigen tanh, float, vectorised (used) | %.2f | %.1e absolute "
      "|\n",
      t_float, worst_float);
  return 0;
}

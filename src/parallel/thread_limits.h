#ifndef KELVANE_PARALLEL_THREAD_LIMITS_H_
#define KELVANE_PARALLEL_THREAD_LIMITS_H_

namespace kelvane {
namespace parallel {

// More threads than this are refused: far more threads than any machine
// runs only exhaust memory and the system's thread limit.
inline constexpr int kMaxThreads = 1024;

}  // namespace parallel
}  // namespace kelvane

#endif  // KELVANE_PARALLEL_THREAD_LIMITS_H_

#ifndef KELVANE_COMMON_MEMBER_SUMS_H_
#define KELVANE_COMMON_MEMBER_SUMS_H_

namespace kelvane {

// Adds each listed member of `other` to the same member of `*to`: partial
// sums (numbers, vectors, matrices) that add up member by member over any
// partition of the samples.
template <typename T, typename... Members>
void AddMembers(T* to, const T& other, Members T::*... members) {
  ((to->*members += other.*members), ...);
}

}  // namespace kelvane

#endif  // KELVANE_COMMON_MEMBER_SUMS_H_

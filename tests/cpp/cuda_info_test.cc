/*
 * Eight threads race to call the registry's accessor, each writing its own slot of a pre-sized
 * vector; after the joins, every slot must hold one address and the registry no devices.
 */
#include "sys_info/cuda_info.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvane {
namespace sys_info {
namespace {

TEST(CudaInfoTest, OneEmptyRegistryShared) {
  std::vector<const CudaInfo*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &CudaInfo::get(); });
  }
  for (auto& thread : threads) thread.join();
  for (const CudaInfo* info : seen) EXPECT_EQ(info, &CudaInfo::get());
  EXPECT_TRUE(CudaInfo::get().devices().empty());
}

}  // namespace
}  // namespace sys_info
}  // namespace kelvane

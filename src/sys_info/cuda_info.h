#ifndef KELVANE_SYS_INFO_CUDA_INFO_H_
#define KELVANE_SYS_INFO_CUDA_INFO_H_

#include <cstddef>
#include <vector>

namespace kelvane {
namespace sys_info {

// The process-wide registry of compute devices. Nothing adds a device, so all
// work runs on the CPU.
class CudaInfo {
 public:
  struct Device {
    int ordinal = 0;
    char name[256] = {};
    size_t total_memory = 0;
    int compute_major = 0;
    int compute_minor = 0;
  };

  // Created on the first call and never destroyed, so that it stays valid
  // for code that runs during interpreter shutdown.
  static CudaInfo& get();

  const std::vector<Device>& devices() const { return devices_; }

 private:
  CudaInfo() = default;

  std::vector<Device> devices_;
};

}  // namespace sys_info
}  // namespace kelvane

#endif  // KELVANE_SYS_INFO_CUDA_INFO_H_

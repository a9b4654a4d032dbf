#include "sys_info/cuda_info.h"

namespace kelvane {
namespace sys_info {

CudaInfo& CudaInfo::get() {
  static CudaInfo* res = new CudaInfo();
  return *res;
}

}  // namespace sys_info
}  // namespace kelvane

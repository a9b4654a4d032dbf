#ifndef KELVANE_COMMON_STATUS_H_
#define KELVANE_COMMON_STATUS_H_

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kelvane {

// Success or a failure code with a message. OK is a null pointer, so success
// costs no allocation. A failure owns one heap block:
//   byte 0       code
//   bytes 1..4   message length L, most significant byte first
//   bytes 5..    the L message bytes, no terminating zero
class [[nodiscard]] Status {
 public:
  enum class Code : unsigned char {
    kOk = 0,
    kInvalidArgument = 2,
    kFailedPrecondition = 3,
    kResourceExhausted = 8,
  };

  Status() noexcept = default;
  ~Status() { delete[] state_; }

  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
  }
  Status& operator=(Status&& other) noexcept;

  // Both factories format their text with fmt, also without arguments, so a
  // doubled brace comes out single and a lone brace is a format error.
  template <typename... Args>
  static Status InvalidArgument(fmt::string_view format, const Args&... args) {
    return Status(Code::kInvalidArgument,
                  fmt::vformat(format, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  static Status FailedPrecondition(fmt::string_view format,
                                   const Args&... args) {
    return Status(Code::kFailedPrecondition,
                  fmt::vformat(format, fmt::make_format_args(args...)));
  }

  template <typename... Args>
  static Status ResourceExhausted(fmt::string_view format,
                                  const Args&... args) {
    return Status(Code::kResourceExhausted,
                  fmt::vformat(format, fmt::make_format_args(args...)));
  }

  bool ok() const { return state_ == nullptr; }
  Code code() const;
  // Empty for OK.
  std::string message() const;
  // The whole heap block (code, length, message); empty for OK.
  std::string_view encoded() const;

 private:
  Status(Code code, std::string_view message);

  static char* CopyState(const char* state);

  char* state_ = nullptr;
};

}  // namespace kelvane

#endif  // KELVANE_COMMON_STATUS_H_

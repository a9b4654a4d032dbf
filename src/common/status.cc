/*
 * Keeps a status in one heap buffer: a code byte, four length bytes with the highest first, then
 * the message without a terminator. A null buffer means OK and costs no allocation. Copies
 * duplicate the buffer, while move assignment exchanges pointers.
 */
#include "common/status.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kelvane {
namespace {

constexpr size_t kHeaderSize = 5;

// Read as unsigned, since a signed char of 0x80 or more would sign-extend into the higher bits.
// Bytes 0, 0, 1, 2 give 258.
uint32_t MessageLength(const char* state) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(state);
  return (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) |
         (uint32_t{bytes[3]} << 8) | uint32_t{bytes[4]};
}

}  // namespace

Status::Status(Code code, std::string_view message) {
  // Checked before the cast, which would silently drop the high bits.
  if (message.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("status message longer than 2^32 - 1 bytes");
  }
  const auto length = static_cast<uint32_t>(message.size());
  state_ = new char[message.size() + kHeaderSize];
  state_[0] = static_cast<char>(code);
  state_[1] = static_cast<char>(length >> 24);
  state_[2] = static_cast<char>(length >> 16);
  state_[3] = static_cast<char>(length >> 8);
  state_[4] = static_cast<char>(length);
  std::memcpy(state_ + kHeaderSize, message.data(), message.size());
}

char* Status::CopyState(const char* state) {
  if (state == nullptr) return nullptr;
  const size_t size = MessageLength(state) + kHeaderSize;
  char* copy = new char[size];
  std::memcpy(copy, state, size);
  return copy;
}

Status::Status(const Status& other) : state_(CopyState(other.state_)) {}

Status& Status::operator=(const Status& other) {
  if (this != &other) {
    // Copied before the delete, so if new throws, this status keeps its old state.
    char* copy = CopyState(other.state_);
    delete[] state_;
    state_ = copy;
  }
  return *this;
}

Status& Status::operator=(Status&& other) noexcept {
  // The source is left holding this object's former buffer.
  std::swap(state_, other.state_);
  return *this;
}

Status::Code Status::code() const {
  return state_ == nullptr ? Code::kOk : static_cast<Code>(state_[0]);
}

std::string Status::message() const {
  if (state_ == nullptr) return std::string();
  return std::string(state_ + kHeaderSize, MessageLength(state_));
}

// The view borrows the buffer, so assigning to this status can invalidate it.
std::string_view Status::encoded() const {
  if (state_ == nullptr) return std::string_view();
  return std::string_view(state_, MessageLength(state_) + kHeaderSize);
}

}  // namespace kelvane

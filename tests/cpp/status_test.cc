/*
 * Pins down how a Status stores its error and hands it back. An ok status holds no block; a
 * failure holds a block of bytes with the code in byte 0, the text length in the next four and
 * then the text. The tests read that block through encoded() and check that code() and message()
 * agree with it, including after copies and moves.
 */
#include "common/status.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvane {
namespace {

// Gives the bytes as ints, so that a mismatch prints numbers. Where char is signed a byte above
// 127 would turn negative; the lengths compared here stay clear of that.
std::vector<int> Bytes(std::string_view text) {
  return std::vector<int>(text.begin(), text.end());
}

std::vector<int> Header(int code, int b1, int b2, int b3, int b4) {
  return {code, b1, b2, b3, b4};
}

TEST(StatusTest, OkHasNoBlock) {
  const Status status;
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.message(), "");
  EXPECT_TRUE(status.encoded().empty());
  EXPECT_EQ(status.code(), Status::Code::kOk);
}

TEST(StatusTest, InvalidArgumentWithoutArguments) {
  const Status status = Status::InvalidArgument("No samples provided");
  EXPECT_FALSE(status.ok());
  const std::string_view block = status.encoded();
  // 5 header bytes plus 19 characters of text.
  ASSERT_EQ(block.size(), 24u);
  std::vector<int> expected = Header(2, 0, 0, 0, 19);
  for (char c : std::string("No samples provided")) expected.push_back(c);
  EXPECT_EQ(Bytes(block), expected);
  EXPECT_EQ(status.message(), "No samples provided");
}

TEST(StatusTest, InvalidArgumentFormatsSizes) {
  const Status status = Status::InvalidArgument(
      "Wrong weights size, got {0}, exepected {1}", size_t{20}, size_t{21});
  EXPECT_EQ(status.message(), "Wrong weights size, got 20, exepected 21");
  EXPECT_EQ(Bytes(status.encoded().substr(0, 5)), Header(2, 0, 0, 0, 40));
  EXPECT_EQ(status.code(), Status::Code::kInvalidArgument);
}

TEST(StatusTest, MixedIntegerArguments) {
  const Status status = Status::InvalidArgument(
      "INPUTS({0})*SAMPLES({1}) != INPUTS_SIZE({2}", 3, 10, size_t{29});
  EXPECT_EQ(status.message(), "INPUTS(3)*SAMPLES(10) != INPUTS_SIZE(29");
}

TEST(StatusTest, FailedPrecondition) {
  const Status status = Status::FailedPrecondition("Cannot create evaluators");
  EXPECT_EQ(static_cast<int>(status.encoded()[0]), 3);
  EXPECT_EQ(status.code(), Status::Code::kFailedPrecondition);
  EXPECT_EQ(status.message(), "Cannot create evaluators");
}

TEST(StatusTest, LengthIsBigEndian) {
  const std::string text(300, 'x');
  const Status status = Status::InvalidArgument(text);
  // 300 = 1 * 256 + 44, so the two low length bytes differ and a swapped order would show.
  EXPECT_EQ(Bytes(status.encoded().substr(0, 5)), Header(2, 0, 0, 1, 44));
  EXPECT_EQ(status.message(), text);
}

TEST(StatusTest, TextAlwaysPassesThroughTheFormatter) {
  // Doubled braces collapse to single ones even without arguments, so literal braces in a message
  // must be escaped.
  EXPECT_EQ(Status::InvalidArgument("a {{b}}").message(), "a {b}");
  EXPECT_THROW(Status::InvalidArgument("lone { brace"), fmt::format_error);
}

TEST(StatusTest, CopiesAndMovesOwnTheirBlocks) {
  Status original = Status::InvalidArgument("first");
  Status copy = original;
  EXPECT_NE(copy.encoded().data(), original.encoded().data());
  EXPECT_EQ(copy.message(), "first");

  Status moved = std::move(original);
  EXPECT_EQ(moved.message(), "first");
  // The move takes the block away, and a Status without a block reads as ok.
  EXPECT_TRUE(original.ok());  // NOLINT(bugprone-use-after-move)

  copy = Status::FailedPrecondition("second");
  EXPECT_EQ(copy.message(), "second");
  copy = moved;
  EXPECT_EQ(copy.message(), "first");
  copy = copy;  // self-assignment keeps the block
  EXPECT_EQ(copy.message(), "first");
  moved = Status();
  EXPECT_TRUE(moved.ok());
}

}  // namespace
}  // namespace kelvane

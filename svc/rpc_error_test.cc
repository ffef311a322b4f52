/*
 * Checks how a failed remote call becomes text fit for a log line or the UI. Both tests walk a
 * table of inputs and expected strings: one varies the status code under a fixed short message,
 * the other feeds BoundedText directly with control bytes, broken UTF-8 and lengths around the
 * limit.
 */
#include "gtest/gtest.h"
#include "svc/remote.h"

namespace kavo::svc {
namespace {

// CodeName looks names up by the code's numeric value, so a name moved or dropped in its table
// shows up here as a mismatch.
TEST(RPCErrorTextTest, NamesEveryCodeAsTheWireConventionDoes) {
  constexpr struct {
    grpc::StatusCode code;
    const char* name;
  } kCases[] = {
      {grpc::StatusCode::CANCELLED, "Canceled"},
      {grpc::StatusCode::UNKNOWN, "Unknown"},
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {grpc::StatusCode::NOT_FOUND, "NotFound"},
      {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {grpc::StatusCode::ABORTED, "Aborted"},
      {grpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
      {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
      {grpc::StatusCode::INTERNAL, "Internal"},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable"},
      {grpc::StatusCode::DATA_LOSS, "DataLoss"},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RPCErrorText(grpc::Status(c.code, "why")),
              std::string("rpc error: code = ") + c.name + " desc = why");
  }
}

TEST(BoundedTextTest, KeepsOneLineOfWholeCharactersWithinTheLimit) {
  using namespace std::string_literals;
  const std::string max_ascii(kMaxErrorTextSize, 'a');
  // 1023 bytes of ASCII, then a two-byte character that does not fit.
  const std::string split_char =
      std::string(kMaxErrorTextSize - 4, 'b') + "\xc3\xa9" + "tail";
  // A broken sequence costs one '?' per byte: the surrogate ED A0 80 gives three, while the '('
  // after a lone C3 survives. Over-long text leaves 1024 - 3 = 1021 bytes before the dots.
  // split_char has 1020 + 2 + 4 = 1026 bytes; its two-byte character would end at 1022, so the
  // result is 1020 letters plus "...".
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } kCases[] = {
      {"plain", "no such user", "no such user"},
      {"control characters", "a\r\nb\tc\0d\x7f"s, "a  b c d "},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"stray bytes",
       "a\xff"
       "b\xc3(\xed\xa0\x80",
       "a?b?(???"},
      {"at the limit", max_ascii, max_ascii},
      {"one past", max_ascii + "z",
       std::string(kMaxErrorTextSize - 3, 'a') + "..."},
      {"cut before a character", split_char,
       std::string(kMaxErrorTextSize - 4, 'b') + "..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoundedText(c.in), c.out);
    EXPECT_LE(BoundedText(c.in).size(), kMaxErrorTextSize);
  }
}

}  // namespace
}  // namespace kavo::svc

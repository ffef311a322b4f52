/*
 * Runs real lookups over TLS against loopback servers with scripted replies, and checks the
 * address waiting and size rules directly without a network. A fixture supplies options that trust
 * its own test authority and record the waits, so one lookup is judged from three sides: the value
 * or error returned, the connections the server saw, and the waits taken. Recorded waits add up
 * over all lookups of a test, so a loop that counts them per case has to clear them first. Tests
 * that read the log start the capture before the call and read it afterwards, which ends the
 * capture.
 */
#include "lookup/lookup.h"

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lookup/free_browsing.h"
#include "lookup/test_server.h"

namespace kavo::lookup {
namespace {

using ::std::chrono::milliseconds;
using ::std::chrono::nanoseconds;
using ::std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using testutil::Answer;
using testutil::HangUp;
using testutil::RefusingPort;
using testutil::StderrCapture;
using testutil::TestPki;
using testutil::TlsServer;
using testutil::TruncatedAnswer;

// Tests compare the whole message with this text, so a change of wording in the lookup has to be
// made here too.
constexpr char kUnreachable[] =
    "the request to the address lookup service failed: it did not reach the "
    "service, most likely because of a networking error";

// The code is the one the lookup reports, which can differ from the one sent: a 200 whose body is
// cut short is expected as 500.
std::string StatusText(int code) {
  return absl::StrCat("invalid status code ", code,
                      " received from the address lookup service; the service "
                      "might be experiencing issues");
}

nanoseconds Sum(const std::vector<nanoseconds>& waits) {
  nanoseconds total{0};
  for (nanoseconds w : waits) total += w;
  return total;
}

// By the formula, attempt 2 with r = 0.5 gives 100ms + 0.5 * (400ms - 100ms) = 250ms. After
// attempt 0 the random part is multiplied by zero, so r has no effect.
TEST(RetryWaitTest, FollowsTheBackoffBounds) {
  struct Case {
    int failed_attempt;
    double r;
    nanoseconds want;
  };
  // Attempt 7 with r = 0.99 would give 100ms + 0.99 * 12700ms = 12673ms, which is over the cap. At
  // attempt 500, r = 0 must still cancel the huge growth term and leave 100ms.
  const Case cases[] = {
      {0, 0.0, milliseconds(100)},          {0, 0.999, milliseconds(100)},
      {1, 0.0, milliseconds(100)},          {1, 0.5, milliseconds(150)},
      {2, 0.0, milliseconds(100)},          {2, 0.5, milliseconds(250)},
      {7, 0.99, std::chrono::seconds(10)},  // capped
      {500, 0.0, milliseconds(100)},        // no overflow into NaN
      {500, 0.5, std::chrono::seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("attempt ", c.failed_attempt, " r ", c.r));
    EXPECT_EQ(RetryWait(c.failed_attempt, c.r), c.want);
  }
  // The upper ends are open: r just below 1 stays below 200ms and 400ms.
  EXPECT_LT(RetryWait(1, 0.9999999), milliseconds(200));
  // This wait is only 30ns short of 400ms, so rounding it to the nearest microsecond would reach
  // the bound and fail.
  EXPECT_LT(RetryWait(2, 0.9999999), milliseconds(400));
}

// The test framework builds a new fixture for each test, so every test starts with its own
// authority and no recorded waits.
class LookupTest : public ::testing::Test {
 protected:
  // Options that reach `url`, trust only the test CA and record the waits
  // instead of sleeping.
  LookupOptions Options(const std::string& url) {
    LookupOptions opts;
    opts.url = url;
    opts.ca_file = pki_.ca_file();
    // The callback keeps a pointer to the fixture, so these options must not be used after the
    // test has ended.
    opts.sleeper = [this](nanoseconds d) { waits_.push_back(d); };
    return opts;
  }

  // Its destructor deletes the CA file that the options name, so it has to live as long as the
  // lookups do.
  TestPki pki_;
  std::vector<nanoseconds> waits_;
};

TEST_F(LookupTest, SendsOneGetWithTheUserAgent) {
  TlsServer server(pki_.server(), Answer(200, "198.51.100.7"));
  ASSERT_TRUE(PublicAddress(Options(server.url())).ok());

  // The server stores the request before it writes the reply, so after a successful lookup the
  // text is already there.
  const std::vector<TlsServer::Connection> conns = server.connections();
  ASSERT_THAT(conns, SizeIs(1));
  const std::string& request = conns[0].request;
  EXPECT_THAT(request, ::testing::StartsWith("GET /ip HTTP/1.1\r\n"));
  // The leading line break makes the search match only at the start of a header line.
  const std::string key = "\r\nUser-Agent: ";
  const size_t at = request.find(key);
  // Stops the test here, because the position computed next would be meaningless if the header
  // were absent.
  ASSERT_NE(at, std::string::npos) << request;
  const size_t from = at + key.size();
  const std::string user_agent =
      request.substr(from, request.find("\r\n", from) - from);
  EXPECT_EQ(user_agent, UserAgent());
  EXPECT_THAT(user_agent,
              MatchesRegex(R"(kavo-lookup/1\.0\.0 libcurl/[0-9.]+ Linux)"));
  // The search resumes at the value, whose closing line break is where a second header of that
  // name would begin.
  EXPECT_EQ(request.find(key, from), std::string::npos) << "one User-Agent";
  // A GET without a body.
  EXPECT_THAT(request, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(request, Not(HasSubstr("Transfer-Encoding")));
}

TEST_F(LookupTest, Status200GivesTheBodyUnchanged) {
  // Line breaks and spaces must survive, and an empty body with status 200 counts as a success.
  const std::string bodies[] = {"198.51.100.7", "203.0.113.10\n",
                                " 2001:db8::1\r\n", ""};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(absl::StrCat("body \"", body, "\""));
    TlsServer server(pki_.server(), Answer(200, body));
    absl::StatusOr<std::string> got = PublicAddress(Options(server.url()));
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, body);
    EXPECT_THAT(server.connections(), SizeIs(1));
  }
  EXPECT_THAT(waits_, SizeIs(0));
}

TEST_F(LookupTest, OtherStatusEndsAfterOneAttemptAndNamesTheCode) {
  // 204 is here because only 200 is accepted, not every success code. The body looks like an
  // address, so ignoring the status would show up as a missing error.
  for (int status : {404, 500, 204, 301, 503}) {
    SCOPED_TRACE(absl::StrCat("status ", status));
    TlsServer server(pki_.server(), Answer(status, "203.0.113.10"));
    absl::StatusOr<std::string> got = PublicAddress(Options(server.url()));
    EXPECT_EQ(got.status().message(), StatusText(status));
    EXPECT_THAT(server.connections(), SizeIs(1));
  }
  EXPECT_THAT(waits_, SizeIs(0));
}

TEST_F(LookupTest, BodyCutShortIsStatus500WithoutRetry) {
  // The reply announces 32 bytes and sends 12. Its status is 200, so the expected 500 comes from
  // the body alone, and since a response did arrive there is no second attempt.
  TlsServer server(pki_.server(), TruncatedAnswer("203.0.113.10"));
  absl::StatusOr<std::string> got = PublicAddress(Options(server.url()));
  EXPECT_EQ(got.status().message(), StatusText(500));
  EXPECT_THAT(server.connections(), SizeIs(1));
  EXPECT_THAT(waits_, SizeIs(0));
}

// The body is kept up to kMaxBodyBytes; one byte more, arriving at once or
// in pieces, ends the read and the lookup as a body not read whole.
TEST_F(LookupTest, BodyLongerThanTheBoundIsStatus500WithoutRetry) {
  const std::string longest(kMaxBodyBytes, '7');
  {
    TlsServer server(pki_.server(), Answer(200, longest));
    absl::StatusOr<std::string> got = PublicAddress(Options(server.url()));
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, longest);
  }
  // The first size is one byte over the limit; the second, 1 MiB, is far over it.
  for (size_t size : {kMaxBodyBytes + 1, size_t{1} << 20}) {
    SCOPED_TRACE(absl::StrCat("body of ", size, " bytes"));
    TlsServer server(pki_.server(), Answer(200, std::string(size, '7')));
    absl::StatusOr<std::string> got = PublicAddress(Options(server.url()));
    EXPECT_EQ(got.status().message(), StatusText(500));
    EXPECT_THAT(server.connections(), SizeIs(1));
  }
  EXPECT_THAT(waits_, SizeIs(0));
}

TEST(AppendBodyChunkTest, KeepsAtMostTheBound) {
  std::string body;
  EXPECT_TRUE(AppendBodyChunk(&body, "198.51."));
  // The first chunk has 7 bytes, so this one fills the body to exactly 1024.
  EXPECT_TRUE(AppendBodyChunk(&body, std::string(kMaxBodyBytes - 7, 'x')));
  EXPECT_EQ(body.size(), kMaxBodyBytes);
  // An empty chunk still fits a full body, as the length does not grow.
  EXPECT_TRUE(AppendBodyChunk(&body, ""));
  EXPECT_FALSE(AppendBodyChunk(&body, "1"));
  EXPECT_EQ(body.size(), kMaxBodyBytes) << "a refused chunk is not kept";

  std::string other = "1";
  // 1 + 1024 bytes is one too many, and the chunk is refused whole rather than kept in part.
  EXPECT_FALSE(AppendBodyChunk(&other, std::string(kMaxBodyBytes, 'x')));
  EXPECT_EQ(other, "1");
}

TEST_F(LookupTest, CheckMyIPLogsTheErrorAndTakesTheFallbackOn404) {
  TlsServer server(pki_.server(), Answer(404, "not here"));
  StderrCapture capture;
  const std::string myIP = CheckMyIP(Options(server.url()));
  EXPECT_EQ(myIP, "::");
  // Exactly these two lines are accepted, in this order, with their time stamps already removed.
  EXPECT_THAT(capture.Lines(),
              ElementsAre("Couldn't get my IP address: " + StatusText(404),
                          "My IP address is: ::"));
  EXPECT_THAT(server.connections(), SizeIs(1));
  // A failed lookup must not pass for free browsing.
  EXPECT_FALSE(IsFreeBrowsing(myIP));
}

TEST_F(LookupTest, NothingListeningIsTriedThreeTimesWithBackoff) {
  RefusingPort port;
  LookupOptions opts = Options(port.url());
  // Record the waits and really take them, so the elapsed time is real.
  opts.sleeper = [this](nanoseconds d) {
    waits_.push_back(d);
    std::this_thread::sleep_for(d);
  };

  StderrCapture capture;
  const steady_clock::time_point start = steady_clock::now();
  const std::string myIP = CheckMyIP(opts);
  const steady_clock::duration elapsed = steady_clock::now() - start;

  EXPECT_EQ(myIP, "::");
  EXPECT_THAT(
      capture.Lines(),
      ElementsAre(absl::StrCat("Couldn't get my IP address: ", kUnreachable),
                  "My IP address is: ::"));
  // The wait after the last failure counts too, hence three waits for three attempts. The indexing
  // below relies on this size.
  ASSERT_THAT(waits_, SizeIs(3));
  EXPECT_EQ(waits_[0], milliseconds(100));
  EXPECT_GE(waits_[1], milliseconds(100));
  EXPECT_LT(waits_[1], milliseconds(200));
  EXPECT_GE(waits_[2], milliseconds(100));
  EXPECT_LT(waits_[2], milliseconds(400));
  EXPECT_GE(Sum(waits_), milliseconds(300));
  // The upper bounds add up to 100ms + 200ms + 400ms.
  EXPECT_LT(Sum(waits_), milliseconds(700));
  // Refused connections take next to no time; the slack is for a loaded
  // machine, not for the lookup.
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(700) + std::chrono::seconds(3));
}

TEST_F(LookupTest, ConnectionDroppedBeforeAnyResponseIsRetried) {
  TlsServer server(pki_.server(), HangUp());
  LookupOptions opts = Options(server.url());
  // With no callback the calling thread sleeps and nothing is recorded, so the spacing is read
  // from the server's accept times instead.
  opts.sleeper = {};  // the production sleeper

  absl::StatusOr<std::string> got = PublicAddress(opts);
  EXPECT_EQ(got.status().message(), kUnreachable);

  // Seen from the server: three attempts, spaced by at least the waits.
  const std::vector<TlsServer::Connection> conns = server.connections();
  ASSERT_THAT(conns, SizeIs(3));
  EXPECT_GE(conns[1].accepted - conns[0].accepted, milliseconds(100));
  EXPECT_GE(conns[2].accepted - conns[1].accepted, milliseconds(100));
  // Only two waits lie between the first and the last connection; the third comes after the last
  // one and cannot be seen here.
  EXPECT_LT(conns[2].accepted - conns[0].accepted, milliseconds(200 + 3000));
}

TEST_F(LookupTest, CertificateThatDoesNotVerifyIsNeverAccepted) {
  const testutil::Identity other_ca =
      testutil::MakeIdentity(testutil::CaProfile("unrelated CA"), nullptr);
  testutil::CertProfile expired = testutil::ServerProfile();
  // Both offsets are seconds from now, so the certificate was valid from two days ago until one
  // day ago.
  expired.not_before = -2 * 24 * 3600;
  expired.not_after = -24 * 3600;
  struct Case {
    const char* name;
    testutil::CertProfile profile;
    // Borrowed, not owned; null makes the certificate self-signed.
    const testutil::Identity* issuer;
  };
  const Case cases[] = {
      {"issuer not trusted", testutil::ServerProfile(), &other_ca},
      {"self-signed", testutil::ServerProfile(), nullptr},
      {"names another host",
       testutil::ServerProfile("lookup.test", "DNS:lookup.test,IP:127.0.0.2"),
       &pki_.ca()},
      {"expired", expired, &pki_.ca()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would already count six waits.
    waits_.clear();
    const testutil::Identity id = testutil::MakeIdentity(c.profile, c.issuer);
    TlsServer server(id, Answer(200, "203.0.113.10"));
    absl::StatusOr<std::string> got = PublicAddress(Options(server.url()));
    // A failed verification is treated like an unreachable service, so it is retried and gives the
    // same message.
    EXPECT_EQ(got.status().message(), kUnreachable);
    EXPECT_THAT(waits_, SizeIs(3));
    const std::vector<TlsServer::Connection> conns = server.connections();
    EXPECT_THAT(conns, SizeIs(3));
    for (const TlsServer::Connection& conn : conns) {
      EXPECT_EQ(conn.request, "") << "a request was sent over a connection "
                                     "whose certificate did not verify";
    }
  }
}

}  // namespace
}  // namespace kavo::lookup

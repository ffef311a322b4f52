/*
 * Drives the command-line library inside the test process, from argument list to exit status and
 * output text, mostly against a fake service on a loopback port. RunWith gives Run string streams
 * in place of a terminal and collects the result; KavoctlTest::Ctl adds the port of the fixture's
 * server. Tests compare the exit status, both output texts and the calls the fake recorded.
 * Recorded calls add up over the life of a fake, so tables that expect one exact call per case
 * start a fresh fake and server each time. The interrupted watch bypasses RunWith, because it must
 * see output while Run is still going.
 */
#include "tools/kavoctl/kavoctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "tools/kavoctl/fake_kavo_service.h"

namespace kavo::kavoctl {
namespace {

using ::kavo::kavoctl::testing::FakeKavoService;
using ::kavo::kavoctl::testing::LoopbackServer;
using ::kavo::kavoctl::testing::UnusedLoopbackPort;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Returns when Run does, so a `watch` started through here must end by its count, by the stream or
// by an interrupt that was already triggered. The default, empty `prompt` stands for standard
// input that is not a terminal. The text behind `port_env` must outlive the call.
Outcome RunWith(const std::vector<std::string>& args,
                std::optional<std::string_view> port_env,
                const std::string& input = "", SecretPrompt prompt = {},
                Interrupt* interrupt = nullptr) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  // Io keeps references to the three streams, so they are locals that live until Run has returned
  // and their text is copied out.
  Io io{in, out, err, std::move(prompt), interrupt};
  int status = Run(args, port_env, io);
  return {status, out.str(), err.str()};
}

class KavoctlTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // Runs kavoctl against the fake, with --port in front of `args`.
  Outcome Ctl(std::vector<std::string> args, const std::string& input = "",
              SecretPrompt prompt = {}, Interrupt* interrupt = nullptr) {
    // `args` is a copy, so the caller's list is untouched. {"watch"} becomes {"--port", "50123",
    // "watch"} when the server listens on 50123.
    args.insert(args.begin(), {"--port", std::to_string(server_.port())});
    return RunWith(args, std::nullopt, input, std::move(prompt), interrupt);
  }

  void Configure(FakeKavoService::Config config) {
    fake_.set_config(std::move(config));
  }

  FakeKavoService fake_;
  // Declared after fake_ because it is built from a pointer to it. Members are destroyed in
  // reverse order, so the server goes away while the fake still exists.
  LoopbackServer server_{&fake_};
};

// The methods whose replies carry success, msg and errors: each command
// sends the request built from its flags and standard input, and its exit
// status and output follow the reply.
TEST_F(KavoctlTest, AnsweredCommandsSendTheRequestAndReportTheReply) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string call;
    std::string accepted_out;
  };
  // The `call` texts hold the method name and then the request's fields, if any. The register case
  // ends its input with "\r\n" while the expected password has neither character, so both must be
  // stripped from the line.
  const Case cases[] = {
      {{"login", "--username", "ann", "--password-stdin"},
       "pw-secret-1\n",
       R"(Login username: "ann" password: "pw-secret-1")",
       "Login accepted\n"},
      {{"otp-start", "--mobile", "0700111222"},
       "",
       R"(InitiateLogin mobile: "0700111222")",
       "InitiateLogin accepted\ntoken: jwt-123\n"},
      {{"otp-verify", "--token", "jwt-123", "--code-stdin"},
       "424242\n",
       R"(LoginValidate otp: "424242" initiate_login_jwt: "jwt-123")",
       "LoginValidate accepted\n"},
      {{"register", "--fname", "Ann", "--lname", "Lee", "--email",
        "ann@example.org", "--mobile", "0700", "--password-stdin"},
       "pw-secret-2\r\n",
       R"(Register fname: "Ann" lname: "Lee" email: "ann@example.org" )"
       R"(mobile: "0700" password: "pw-secret-2")",
       "Register accepted\n"},
      {{"logout"}, "", "Logout", "Logout accepted\n"},
      {{"connect"}, "", "Connect", "Connect accepted\n"},
      {{"disconnect"}, "", "Disconnect", "Disconnect accepted\n"},
  };
  // Every case runs once accepted and once refused. Each run has its own fake, so exactly one call
  // is expected in it.
  for (bool success : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0] + (success ? " accepted" : " refused"));
      FakeKavoService fake;
      fake.set_config({.success = success});
      LoopbackServer server(&fake);
      ASSERT_TRUE(server.ok());
      std::vector<std::string> args = {"--port", std::to_string(server.port())};
      args.insert(args.end(), c.args.begin(), c.args.end());

      Outcome r = RunWith(args, std::nullopt, c.input);

      EXPECT_THAT(fake.Calls(), ElementsAre(c.call));
      // The method name is the text before the first space: "Login" for a Login call with fields.
      // For "Logout" find returns npos, and substr then yields the whole string.
      std::string method = c.call.substr(0, c.call.find(' '));
      if (success) {
        EXPECT_EQ(r.status, kExitOk);
        EXPECT_EQ(r.out, c.accepted_out);
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.status, kExitFailed);
        // A refusal goes to standard error as a whole, so a script that reads standard output gets
        // nothing from a failed command.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  method + " refused\nerror: reason 1\nerror: reason 2\n");
      }
      // Secrets are sent, never shown.
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("pw-secret")));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("424242")));
    }
  }
}

TEST_F(KavoctlTest, InformationalCommandsExitZero) {
  struct Case {
    std::vector<std::string> args;
    bool logged_in;
    std::string call;
    std::string out;
  };
  // For tunnel-down the recorded call is the bare method name: `connected` is then false, and
  // protobuf's text form leaves out a plain field that has its default value.
  const Case cases[] = {
      {{"status"}, true, "IsLoggedIn", "signed in\n"},
      {{"status"}, false, "IsLoggedIn", "signed out\n"},
      {{"details"}, false, "GetConnectionDetails", "used 1000 of 10000\n"},
      {{"tunnel-up"},
       false,
       "ConnectionUpdate connected: true",
       "reported the tunnel up\n"},
      {{"tunnel-down"},
       false,
       "ConnectionUpdate",
       "reported the tunnel down\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    FakeKavoService fake;
    // `success` is false in every case here, yet kExitOk is expected: the exit status of these
    // commands does not depend on it. "signed out" is an answer, not a failure.
    fake.set_config({.success = false, .logged_in = c.logged_in});
    LoopbackServer server(&fake);
    ASSERT_TRUE(server.ok());
    std::vector<std::string> args = {"--port", std::to_string(server.port())};
    args.insert(args.end(), c.args.begin(), c.args.end());

    Outcome r = RunWith(args, std::nullopt);

    EXPECT_EQ(r.status, kExitOk);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(fake.Calls(), ElementsAre(c.call));
  }
}

// --json prints the reply itself, every field included, as one line; the
// exit status still follows `success`.
TEST_F(KavoctlTest, JsonModePrintsTheReplyAsOneLine) {
  struct Case {
    std::vector<std::string> args;
    bool success;
    int status;
    std::string out;
  };
  // The expected lines follow protobuf's JSON mapping: lowerCamelCase names, and 64-bit integers
  // as strings, hence "10000" in quotes. Fields with default values are printed too, such as the
  // empty `errors` and the false `isLoggedIn`. The flag is tried both before and after the
  // command.
  const Case cases[] = {
      {{"--json", "logout"},
       true,
       kExitOk,
       R"({"success":true,"msg":"Logout accepted","errors":[]})"},
      {{"logout", "--json"},
       false,
       kExitFailed,
       R"({"success":false,"msg":"Logout refused",)"
       R"("errors":["reason 1","reason 2"]})"},
      {{"--json", "otp-start", "--mobile", "07"},
       true,
       kExitOk,
       R"({"success":true,"msg":"InitiateLogin accepted","errors":[],)"
       R"("initiateLoginJwt":"jwt-123"})"},
      {{"--json", "otp-verify", "--token", "t", "--code-stdin"},
       true,
       kExitOk,
       R"({"success":true,"msg":"LoginValidate accepted","errors":[]})"},
      {{"--json", "status"}, true, kExitOk, R"({"isLoggedIn":false})"},
      {{"--json", "details"},
       true,
       kExitOk,
       R"({"dataFreeAllowance":{"total":"10000","used":"1000"}})"},
      {{"--json", "tunnel-up"}, true, kExitOk, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // The fixture's one server is reconfigured between cases. That works here because the recorded
    // calls, which add up, are not compared.
    Configure({.success = c.success});
    // Every case gets the same input, though just the one with --code-stdin asks for it.
    Outcome r = Ctl(c.args, "123456\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KavoctlTest, SecretsComeFromThePromptOrStandardInputOnly) {
  // On the command line a password is an unknown flag, and nothing is sent.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"login", "--username", "ann", "--password", "hunter2"},
           {"login", "--username", "ann", "--password=hunter2"},
           {"otp-verify", "--token", "t", "--code=hunter2"}}) {
    SCOPED_TRACE(args.back());
    Outcome r = Ctl(args);
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_THAT(r.err, HasSubstr("unknown flag --"));
    // The error may name the flag but not its value. For "--password=hunter2" the text has to be
    // cut at the equals sign, and in the two-argument form the value must not be reported either.
    EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  }
  EXPECT_THAT(fake_.Calls(), IsEmpty());

  // Without a terminal and without the stdin switch there is no source.
  Outcome no_tty = Ctl({"login", "--username", "ann"}, "pw-on-stdin\n");
  // Input was waiting in the stream, but without the switch it is not taken as a password.
  EXPECT_EQ(no_tty.status, kExitUsage);
  EXPECT_EQ(no_tty.err,
            "kavoctl: standard input is not a terminal; pass --password-stdin "
            "to read the password from it\n");
  Outcome empty_stdin = Ctl({"otp-verify", "--token", "t", "--code-stdin"}, "");
  // Here the source was named but held nothing, which gets a different message and still counts as
  // wrong usage.
  EXPECT_EQ(empty_stdin.status, kExitUsage);
  EXPECT_EQ(empty_stdin.err, "kavoctl: no one-time code on standard input\n");
  EXPECT_THAT(fake_.Calls(), IsEmpty());

  // On a terminal the prompt is asked, once, with its own text.
  std::vector<std::string> prompts;
  // The answers are numbered, "typed-1" and then "typed-2", so the recorded calls show which
  // prompt supplied which secret. The list is captured by reference, so every copy of the function
  // passed on adds to the same one.
  SecretPrompt prompt =
      [&prompts](std::string_view text) -> absl::StatusOr<std::string> {
    prompts.emplace_back(text);
    return "typed-" + std::to_string(prompts.size());
  };
  EXPECT_EQ(Ctl({"login", "--username", "ann"}, "", prompt).status, kExitOk);
  EXPECT_EQ(Ctl({"otp-verify", "--token", "t"}, "", prompt).status, kExitOk);
  // --password-stdin wins over the terminal.
  EXPECT_EQ(
      Ctl({"login", "--username", "bo", "--password-stdin"}, "piped\n", prompt)
          .status,
      kExitOk);
  // Three commands ran but two prompts were shown: the third took its password from standard input
  // although a prompt was available.
  EXPECT_THAT(prompts, ElementsAre("Password: ", "One-time code: "));
  EXPECT_THAT(fake_.Calls(),
              ElementsAre(R"(Login username: "ann" password: "typed-1")",
                          R"(LoginValidate otp: "typed-2" )"
                          R"(initiate_login_jwt: "t")",
                          R"(Login username: "bo" password: "piped")"));

  // A prompt that fails (end of input on the terminal) sends nothing.
  SecretPrompt failing = [](std::string_view) -> absl::StatusOr<std::string> {
    return absl::InvalidArgumentError("nothing was entered");
  };
  Outcome aborted = Ctl({"login", "--username", "ann"}, "", failing);
  // The prompt's error message is printed without its status code, and the failure counts as a
  // usage error because no request was made.
  EXPECT_EQ(aborted.status, kExitUsage);
  EXPECT_EQ(aborted.err, "kavoctl: nothing was entered\n");
  // Still the three calls from the prompt and stdin runs above.
  EXPECT_EQ(fake_.Calls().size(), 3u);
}

TEST_F(KavoctlTest, WatchStopsAfterCountEventsAndEndsTheCall) {
  // One more event than the count is offered, so the output shows that the third is not printed.
  Configure({.events = {"connected", "disconnected", "connected"}});
  Outcome r = Ctl({"watch", "--count", "2"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, "connected\ndisconnected\n");
  EXPECT_EQ(r.err, "");
  // The service learns at once that nobody listens any more.
  EXPECT_TRUE(fake_.WaitForStreamCancelled());

  // The same configuration is used again, this time with the count attached by an equals sign.
  Outcome json = Ctl({"--json", "watch", "--count=1"});
  EXPECT_EQ(json.status, kExitOk);
  // The line break is a separate ordinary literal, because "\n" inside a raw string would be a
  // backslash and an n.
  EXPECT_EQ(json.out, R"({"success":true,"type":"connected","paramsJson":""})"
                      "\n");
}

TEST_F(KavoctlTest, WatchEndsWithTheStream) {
  // With hold_stream off the service finishes the stream after its last event, so the command ends
  // without an interrupt or a count.
  Configure({.events = {"connected"}, .hold_stream = false});
  Outcome all = Ctl({"watch"});
  EXPECT_EQ(all.status, kExitOk);
  EXPECT_EQ(all.out, "connected\n");
  EXPECT_EQ(all.err, "");

  Outcome short_of_count = Ctl({"watch", "--count", "2"});
  // The same clean end of the stream is a failure once a count was asked for: 1 event arrived and
  // 2 were wanted. The event that did arrive stays printed.
  EXPECT_EQ(short_of_count.status, kExitFailed);
  EXPECT_EQ(short_of_count.out, "connected\n");
  EXPECT_EQ(short_of_count.err,
            "kavoctl: the event stream ended after 1 of 2 events\n");
}

// An output buffer that another thread can wait on.
class WatchedBuf : public std::streambuf {
 public:
  std::string str() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Waits up to 10 s until exactly `text` was written.
  bool WaitFor(const std::string& text) {
    // The predicate is tested under the lock before the first wait, so text written before this
    // call is not missed. The match is exact: if more than `text` has been written, the wait runs
    // to its limit and returns false.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return text_ == text; });
  }

 protected:
  // The class sets up no put area, so single characters written to the stream arrive here and are
  // passed on as a string of length 1.
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Taken here and not in overflow, which calls this function: the mutex is not recursive, so
    // locking it in both would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    // Wakes WaitFor after each write so that it can compare the longer text.
    cv_.notify_all();
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

TEST_F(KavoctlTest, InterruptedWatchExitsZero) {
  Configure({.events = {"connected"}});
  Interrupt interrupt;
  WatchedBuf out_buf;
  std::ostream out(&out_buf);
  std::istringstream in;
  std::ostringstream err;
  // Built by hand because RunWith hands over its output only after Run has returned, while this
  // test must react to the first event.
  Io io{in, out, err, {}, &interrupt};
  // None of the program's exit statuses, so a Run that did not store its result would show.
  int status = -1;
  // The thread uses these locals by reference, so it must be joined before they go out of scope.
  // `status` is plain data and may be read once join has returned.
  std::thread watcher([&] {
    status = kavoctl::Run({"--port", std::to_string(server_.port()), "watch"},
                          std::nullopt, io);
  });
  // The printed event proves that the stream is open, so a call is attached when Trigger runs.
  // These two checks do not stop the test on failure: returning before join would destroy a
  // running std::thread, which terminates the process.
  EXPECT_TRUE(out_buf.WaitFor("connected\n"));
  EXPECT_TRUE(interrupt.Trigger());
  watcher.join();
  EXPECT_EQ(status, kExitOk);
  EXPECT_EQ(out_buf.str(), "connected\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fake_.WaitForStreamCancelled());

  // Interrupted before it began: no stream is opened.
  Interrupt early;
  // No call is attached yet, so the result is false, but the interrupt is remembered. The later
  // Attach then refuses, and `watch` ends with kExitOk before it contacts the service.
  EXPECT_FALSE(early.Trigger());
  EXPECT_EQ(Ctl({"watch"}, "", {}, &early).status, kExitOk);
  // The one entry is from the first watch, so the second opened no stream.
  EXPECT_THAT(fake_.Calls(), ElementsAre("SockUpdates"));
}

TEST(KavoctlUnreachableTest, NoServiceIsExitTwoWithoutWaitingForTheTimeout) {
  const int port = UnusedLoopbackPort();
  // Covers a quick query, a connection request and the event stream.
  for (const char* command : {"status", "connect", "watch"}) {
    SCOPED_TRACE(command);
    auto start = std::chrono::steady_clock::now();
    Outcome r =
        RunWith({"--timeout", "60", "--port", std::to_string(port), command},
                std::nullopt);
    // The limit lies well below the 60 s passed as --timeout, so a command that simply waited for
    // its deadline would fail here, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(20));
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("kavoctl: cannot reach the service on "
                                  "127.0.0.1:" +
                                  std::to_string(port) + ": "));
  }
}

// RPC errors: a service without these methods answers UNIMPLEMENTED (exit
// 1, the service did answer); one that does not answer in time is exit 2.
TEST(KavoctlRpcErrorTest, StatusesOtherThanOkAreReported) {
  // The generated base class answers every method with UNIMPLEMENTED, so no fake is needed for
  // this half.
  pb_kavo_sock::Kavo::Service bare;
  LoopbackServer bare_server(&bare);
  ASSERT_TRUE(bare_server.ok());
  const std::string bare_port = std::to_string(bare_server.port());
  Outcome connect = RunWith({"connect"}, bare_port);
  // Both a unary call and a stream must map the error to kExitFailed, since the service was
  // reached and did answer.
  EXPECT_EQ(connect.status, kExitFailed);
  EXPECT_THAT(connect.err,
              StartsWith("kavoctl: Connect failed: UNIMPLEMENTED"));
  Outcome watch = RunWith({"watch"}, bare_port);
  EXPECT_EQ(watch.status, kExitFailed);
  EXPECT_THAT(watch.err,
              StartsWith("kavoctl: SockUpdates failed: UNIMPLEMENTED"));

  FakeKavoService slow;
  // Connect is held by the fake, so the 1 s deadline given below is what ends the call.
  slow.set_config({.block_connect = true});
  LoopbackServer slow_server(&slow);
  ASSERT_TRUE(slow_server.ok());
  const std::string slow_port = std::to_string(slow_server.port());
  Outcome late = RunWith({"--timeout", "1", "connect"}, slow_port);
  // Unlike an RPC error sent back by the service, a missing answer counts as not reaching it.
  EXPECT_EQ(late.status, kExitUsage);
  EXPECT_EQ(late.err, "kavoctl: no answer from the service on 127.0.0.1:" +
                          slow_port + " to Connect within 1 s\n");
}

TEST_F(KavoctlTest, PortComesFromTheFlagOrTheEnvironment) {
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(RunWith({"status"}, port).status, kExitOk);
  // With the flag given, a PORT that is not even a number causes no error.
  EXPECT_EQ(RunWith({"--port", port, "status"}, "junk").status, kExitOk);
  // Here PORT is a valid number but the wrong one, so reaching the fake shows that the flag was
  // used.
  EXPECT_EQ(RunWith({"status", "--port=" + port}, "1").status, kExitOk);
  // One call for each run, so all three found this server and not some other.
  EXPECT_EQ(fake_.Calls().size(), 3u);
}

TEST(KavoctlUsageTest, WrongCommandLinesAreExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string_view> port_env;
    std::string error;
  };
  // PORT is "1" in most cases so that a missing port cannot hide the error under test. The
  // --username case shows that a command's own flag is not accepted before the command. An empty
  // PORT counts as set and invalid, not as absent. 65536 is one above the highest port, and a
  // timeout or count of 0 is one below the lowest allowed.
  const Case cases[] = {
      {{}, "1", "kavoctl: no command given\n"},
      {{"frobnicate"}, "1", "kavoctl: unknown command frobnicate\n"},
      {{"status", "--bogus"}, "1", "kavoctl: unknown flag --bogus\n"},
      {{"status", "-x"}, "1", "kavoctl: unknown flag -x\n"},
      {{"--username", "ann", "login"},
       "1",
       "kavoctl: unknown flag --username\n"},
      {{"status", "extra"}, "1", "kavoctl: unexpected argument extra\n"},
      {{"login"}, "1", "kavoctl: login: missing --username\n"},
      {{"login", "--username"}, "1", "kavoctl: --username needs a value\n"},
      {{"register", "--fname", "a", "--lname", "b", "--email", "c"},
       "1",
       "kavoctl: register: missing --mobile\n"},
      {{"--json=yes", "status"}, "1", "kavoctl: --json takes no value\n"},
      {{"login", "--username", "a", "--password-stdin=1"},
       "1",
       "kavoctl: --password-stdin takes no value\n"},
      {{"watch", "--count", "0"},
       "1",
       "kavoctl: --count must be a positive whole number, not \"0\"\n"},
      {{"watch", "--count", "2x"},
       "1",
       "kavoctl: --count must be a positive whole number, not \"2x\"\n"},
      {{"--timeout", "0", "status"},
       "1",
       "kavoctl: --timeout must be a whole number of seconds from 1 to "
       "86400, not \"0\"\n"},
      {{"status"}, std::nullopt, "kavoctl: no port: pass --port or set PORT\n"},
      {{"status"},
       "",
       "kavoctl: PORT must be a port number from 1 to 65535, not \"\"\n"},
      {{"--port", "65536", "status"},
       "1",
       "kavoctl: --port must be a port number from 1 to 65535, not "
       "\"65536\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Outcome r = RunWith(c.args, c.port_env);
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_EQ(r.out, "");
    // The usage must follow the error line directly, so any further text between them fails the
    // match.
    EXPECT_THAT(r.err, StartsWith(c.error + "Usage: kavoctl "));
    EXPECT_THAT(r.err, HasSubstr("--help' for more.\n"));
  }
  // The usage shown is the command's own when the command is known.
  EXPECT_THAT(RunWith({"login"}, "1").err,
              HasSubstr("Usage: kavoctl [global flags] login --username USER "
                        "[--password-stdin]\nRun 'kavoctl login --help'"));
}

TEST(KavoctlUsageTest, HelpForTheProgramAndEveryCommand) {
  // A new command has to be added here as well, or its help goes unchecked.
  const std::vector<std::string> commands = {
      "login",      "otp-start", "otp-verify",  "register",
      "logout",     "status",    "details",     "connect",
      "disconnect", "tunnel-up", "tunnel-down", "watch"};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {}}) {
    Outcome r = RunWith(args, std::nullopt);
    // The empty list sits beside the help flags for contrast: it prints no help on standard output
    // and is an error.
    if (args.empty()) {
      EXPECT_EQ(r.status, kExitUsage);  // no command at all is an error
      continue;
    }
    EXPECT_EQ(r.status, kExitOk);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("Usage: kavoctl [global flags] <command>"));
    for (const std::string& command : commands) {
      // The line break and spaces around the name pin it to the start of its own line. Without
      // them "connect" would also be found inside "disconnect".
      EXPECT_THAT(r.out, HasSubstr("\n  " + command + " "));
    }
    EXPECT_THAT(r.out, HasSubstr("--port N"));
    EXPECT_THAT(r.out, HasSubstr("Exit status:\n  0  "));
  }
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    // Help needs no port and no required flag, wherever it stands.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{
             {command, "--help"}, {"--help", command}, {command, "-h"}}) {
      // There is no port, and commands such as `login` lack their required flags, so a zero status
      // shows that help comes before those checks.
      Outcome r = RunWith(args, std::nullopt);
      EXPECT_EQ(r.status, kExitOk);
      EXPECT_EQ(r.err, "");
      EXPECT_THAT(r.out,
                  StartsWith("Usage: kavoctl [global flags] " + command));
      EXPECT_THAT(r.out, HasSubstr("Exit status:"));
    }
  }
}

}  // namespace
}  // namespace kavo::kavoctl

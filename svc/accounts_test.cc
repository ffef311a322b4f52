// The remote connection and the account operations, against a stand-in of
// the remote API served in this process.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "env/env.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "svc/kavo.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"
#include "tests/support/memory_db.h"

namespace kavo::svc {
namespace {

using ::kavo::testing::FakeAPI;
using ::kavo::testing::MemoryDB;
using ::kavo::testing::StderrCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

// Distinctive secrets: none of them may ever reach the log.
constexpr char kPassword[] = "pw-7f3a9c-secret";
// It differs from the other secrets in this group, so the log search in SecretsNeverReachTheLog
// can tell which one leaked.
constexpr char kOtp[] = "otp-491027";
constexpr char kToken[] = "tok-e2a1b9-session";
// It stays an array, not a pointer: LoginValidateSendsFixedValuesAndTokenAsFieldFour takes its
// length with sizeof, 11 characters plus the closing NUL.
constexpr char kInitiateToken[] = "init-5d8c2e";

class AccountsTest : public ::testing::Test {
 protected:
  // The server has to be started before its port can be read. The address goes into a process-wide
  // variable, so it is written again for every test and must be in place before NewService
  // connects.
  void SetUp() override {
    api_.Start();
    env::Var.APIRPCServer = "127.0.0.1";
    env::Var.APIRPCPort = std::to_string(api_.port());
    env::Var.APIRPCTLS = "";
  }

  // Every service built here works on the same db_, so a second one in a test behaves like a
  // restart that finds what the first one stored.
  std::unique_ptr<Service> NewService() {
    auto s = std::make_unique<Service>(&db_);
    s->ConnectToAPIRPC();
    return s;
  }

  // The "jwt" metadata of the latest remote call.
  std::optional<std::string> LastJwt() {
    // An empty optional means that no call arrived at all, while an empty string means that a call
    // arrived with an empty token. A test that expects Optional("") therefore also proves that the
    // call was made.
    auto calls = api_.Calls();
    if (calls.empty()) return std::nullopt;
    return calls.back().jwt;
  }

  // Gives both ways of signing in the same successful reply and leaves InitiateLogin as it was. A
  // later call replaces the reply, which the tests that loop over tokens depend on.
  void SignInReplies(std::string jwt) {
    // The token is captured by value because the handlers outlive this function's parameter.
    auto reply = [jwt](::pb::LoginResponse* r) {
      r->set_success(true);
      r->set_jwt(jwt);
      r->mutable_user()->set_fname("Ada");
      r->mutable_user()->set_lname("Lovelace");
      r->mutable_user()->set_email("ada@example.test");
      r->mutable_user()->set_mobile("+15550100");
      // The user's id has no counterpart in what LoginValidate returns: it copies the two names,
      // the email and the mobile, and leaves the password empty.
      r->mutable_user()->set_id("user-1");
      return grpc::Status::OK;
    };
    api_.On<::pb::LoginReq, ::pb::LoginResponse>(
        "Login", [reply](const ::pb::LoginReq&, ::pb::LoginResponse* r) {
          return reply(r);
        });
    api_.On<::pb::LoginValidateRequest, ::pb::LoginResponse>(
        "LoginValidate", [reply](const ::pb::LoginValidateRequest&,
                                 ::pb::LoginResponse* r) { return reply(r); });
  }

  FakeAPI api_;
  MemoryDB db_;
};

// The token belongs to the connection, so a change shows in the next call after a reconnect.
// InitiateLogin serves as the probe because it stores nothing and does not reconnect.
TEST_F(AccountsTest, EveryCallCarriesTheTokenOfItsConnection) {
  SignInReplies(kToken);
  auto s = NewService();

  s->InitiateLogin("+15550100");
  EXPECT_THAT(LastJwt(), Optional(std::string("")))
      << "with nothing stored the metadata is sent with an empty value";

  // Login stores the token and reconnects under one hold of the lock, so the very next call
  // already carries it.
  ASSERT_TRUE(s->Login("ada", kPassword));
  s->InitiateLogin("+15550100");
  EXPECT_THAT(LastJwt(), Optional(std::string(kToken)));

  ASSERT_TRUE(s->Logout());
  s->InitiateLogin("+15550100");
  EXPECT_THAT(LastJwt(), Optional(std::string("")));

  // A token stored before the service starts is used from its first call.
  ASSERT_TRUE(db_.Set(kTokenKey, "stored-before-start").ok());
  // The write just above went straight to the store, which reconnects nobody. A new service picks
  // the token up when it connects.
  auto restarted = NewService();
  restarted->InitiateLogin("+15550100");
  EXPECT_THAT(LastJwt(), Optional(std::string("stored-before-start")));
}

TEST_F(AccountsTest, ConnectWithoutTokenLogsStoreErrorThenNotLoggedIn) {
  // The capture must begin before NewService, since the lines under test are written while it
  // connects.
  StderrCapture log;
  auto s = NewService();
  std::string text = log.Text();
  // The newline in the pattern matters: without it the search would not tell the bare entry line
  // from a longer line that begins the same way.
  size_t a = text.find("svc::ConnectToAPIRPC()\n");
  size_t b = text.find("Key not found\n");
  size_t c = text.find("svc::ConnectToAPIRPC() is not logged in\n");
  // Presence is checked before order because npos is the largest size_t: a missing later line
  // would otherwise pass the less-than tests below.
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// The outcomes that every remote account operation shares, for each of the
// four operations.
struct OpCase {
  const char* method;
  const char* entry;
  const char* communication;
  // Here the refusal comes before the success text, the reverse of OpLines in accounts.cc. All the
  // fields have one type, so a swapped pair would still compile.
  const char* refusal;
  const char* success;
};

// The texts are written out again because the originals sit in an unnamed namespace of
// accounts.cc. A change of wording there has to be repeated here.
constexpr OpCase kOps[] = {
    {"Register", "svc::Register()",
     "svc::Register() - Error communicating with API RPC - ",
     "svc::Register() - Error from API RPC - ", "Registration successful!"},
    {"InitiateLogin", "svc::InitiateLogin()",
     "svc::InitiateLogin() - Error communicating with API RPC - ",
     "svc::InitiateLogin() - Error from API RPC - ",
     "InitiateLogin successful!"},
    {"LoginValidate", "svc::LoginValidate()",
     "svc::LoginValidate() - Error communicating with API RPC - ",
     "svc::LoginValidate() - Error from API RPC - ",
     "LoginValidate successful!"},
    {"Login", "svc::Login()",
     "svc::Login() - Error communicating with API RPC - ",
     "svc::Login() - Error from API RPC - ", "Authentication successful!"},
};

// Runs the operation named by `method`; true on success.
bool RunOp(Service& s, const std::string& method, std::string* error) {
  // Register is the one operation that returns a text, so `error` is filled on this path and left
  // untouched on the others.
  if (method == "Register") {
    absl::Status st = s.Register(models::Register{.FName = "Ada",
                                                  .LName = "Lovelace",
                                                  .Email = "ada@example.test",
                                                  .Mobile = "+15550100",
                                                  .Password = kPassword});
    *error = std::string(st.message());
    return st.ok();
  }
  if (method == "InitiateLogin") return s.InitiateLogin("+15550100").second;
  if (method == "LoginValidate") {
    return s.LoginValidate(kInitiateToken, kOtp).second;
  }
  // Any name not matched above ends up here, so a misspelt method would quietly run Login.
  return s.Login("ada", kPassword);
}

// Makes the stand-in answer `method` with success false and `errors`.
void Refuse(FakeAPI& api, const std::string& method,
            std::vector<std::string> errors) {
  // `success` is never set and so keeps its protobuf default, false. Reflection lets one handler
  // serve reply types that differ, as long as each has a repeated string field named "errors".
  api.SetHandler(method, [errors](const google::protobuf::Message&,
                                  google::protobuf::Message* reply) {
    const auto* field = reply->GetDescriptor()->FindFieldByName("errors");
    // With an empty list nothing is added, which leads CallRemote into its branch for a refusal
    // without a reason.
    for (const std::string& e : errors) {
      reply->GetReflection()->AddString(reply, field, e);
    }
    return grpc::Status::OK;
  });
}

// Each operation goes through one success and three kinds of failure. The success comes first and
// its token is deleted, so the store check at the end of the round speaks for the failures alone.
TEST_F(AccountsTest,
       EachOperationReportsSuccessRefusalAndCommunicationFailure) {
  for (const OpCase& op : kOps) {
    SCOPED_TRACE(op.method);
    {
      SCOPED_TRACE("success");
      // A separate server keeps this step independent of the handlers set on api_. It is declared
      // before the service and so outlives it.
      FakeAPI fresh;  // default handlers answer success
      fresh.Start();
      env::Var.APIRPCPort = std::to_string(fresh.port());
      StderrCapture log;
      auto s = NewService();
      std::string error;
      EXPECT_TRUE(RunOp(*s, op.method, &error));
      EXPECT_THAT(log.Text(), HasSubstr(std::string(op.entry) + "\n"));
      EXPECT_THAT(log.Text(), HasSubstr(std::string(op.success) + "\n"));
      env::Var.APIRPCPort = std::to_string(api_.port());
      (void)db_.Del(kTokenKey);
    }
    {
      SCOPED_TRACE("refusal");
      Refuse(api_, op.method, {"first reason", "second reason"});
      StderrCapture log;
      auto s = NewService();
      std::string error;
      EXPECT_FALSE(RunOp(*s, op.method, &error));
      EXPECT_THAT(log.Text(),
                  HasSubstr(std::string(op.refusal) + "first reason\n"));
      // Two reasons were sent, and CallRemote passes on errors(0) alone.
      EXPECT_THAT(log.Text(), Not(HasSubstr("second reason")));
      EXPECT_THAT(log.Text(), Not(HasSubstr(op.success)));
      if (std::string(op.method) == "Register") {
        EXPECT_EQ(error, "first reason");
      }
    }
    {
      SCOPED_TRACE("refusal without a reason");
      Refuse(api_, op.method, {});
      StderrCapture log;
      auto s = NewService();
      std::string error;
      EXPECT_FALSE(RunOp(*s, op.method, &error));
      EXPECT_THAT(log.Text(), HasSubstr(op.refusal));
      if (std::string(op.method) == "Register") {
        // The exact wording is left open here; what counts is that the caller gets some text even
        // when the API gave none.
        EXPECT_FALSE(error.empty());
      }
    }
    {
      SCOPED_TRACE("API down");
      // Nothing is expected to listen on this port, so the call ends as Unavailable and CallRemote
      // takes its communication branch instead of the refusal one.
      env::Var.APIRPCPort = std::to_string(::kavo::testing::FreePort());
      StderrCapture log;
      auto s = NewService();
      std::string error;
      EXPECT_FALSE(RunOp(*s, op.method, &error));
      EXPECT_THAT(log.Text(),
                  HasSubstr(std::string(op.communication) +
                            "rpc error: code = Unavailable desc = "));
      if (std::string(op.method) == "Register") {
        EXPECT_THAT(error, HasSubstr("rpc error: code = Unavailable desc = "));
      }
      env::Var.APIRPCPort = std::to_string(api_.port());
    }
    EXPECT_FALSE(db_.Get(kTokenKey).ok()) << "a failure stores nothing";
  }
}

// The values are checked twice, once through the generated message and once in the raw bytes.
TEST_F(AccountsTest, LoginValidateSendsFixedValuesAndTokenAsFieldFour) {
  SignInReplies(kToken);
  auto s = NewService();
  auto [user, ok] = s->LoginValidate(kInitiateToken, kOtp);
  ASSERT_TRUE(ok);
  EXPECT_EQ(user.FName, "Ada");
  EXPECT_EQ(user.LName, "Lovelace");
  EXPECT_EQ(user.Email, "ada@example.test");
  EXPECT_EQ(user.Mobile, "+15550100");
  EXPECT_EQ(user.Password, "");

  auto calls = api_.CallsOf("LoginValidate");
  // Exactly one call is required, so calls[0] below is the request this sign-in sent.
  ASSERT_EQ(calls.size(), 1u);
  ::pb::LoginValidateRequest req;
  ASSERT_TRUE(req.ParseFromString(calls[0].request));
  EXPECT_EQ(req.otp(), kOtp);
  EXPECT_EQ(req.app_version(), "0.0.1");
  EXPECT_EQ(req.platform(), "MacOS");
  EXPECT_EQ(req.initiate_login_jwt(), kInitiateToken);
  // Field 4, length-delimited: tag byte 0x22.
  std::string field4 = std::string("\x22") +
                       static_cast<char>(sizeof(kInitiateToken) - 1) +
                       kInitiateToken;
  // Parsing uses the same generated code as sending, so it would not notice a renumbered field;
  // the raw bytes do. The tag is 4 * 8 + 2 = 34, or 0x22, followed by the length 11. One length
  // byte is enough while the token is shorter than 128 bytes.
  EXPECT_THAT(calls[0].request, HasSubstr(field4));
  EXPECT_EQ(db_.Get(kTokenKey).value_or(""), kToken);
}

// The reply carries a usable token, yet LoginValidate tests for the user before it calls
// keepSession, so nothing reaches the store.
TEST_F(AccountsTest, LoginValidateSuccessWithoutUserIsAFailure) {
  api_.On<::pb::LoginValidateRequest, ::pb::LoginResponse>(
      "LoginValidate",
      [](const ::pb::LoginValidateRequest&, ::pb::LoginResponse* r) {
        r->set_success(true);
        r->set_jwt(kToken);
        return grpc::Status::OK;
      });
  auto s = NewService();
  EXPECT_FALSE(s->LoginValidate(kInitiateToken, kOtp).second);
  EXPECT_FALSE(db_.Get(kTokenKey).ok());
}

TEST_F(AccountsTest, IsLoggedInFollowsTheStoredToken) {
  SignInReplies("");  // an empty token still means signed in
  auto s = NewService();
  {
    StderrCapture log;
    EXPECT_FALSE(s->IsLoggedIn());
    // The character class matches the time stamp that starts the next log line, so the store's
    // error has to follow the entry line directly.
    EXPECT_THAT(log.Text(),
                ::testing::ContainsRegex(
                    "svc::IsLoggedIn\\(\\)\n[0-9/: ]+Key not found\n"));
    EXPECT_THAT(log.Text(), HasSubstr("svc::IsLoggedIn() is not logged in\n"));
  }
  ASSERT_TRUE(s->InitiateLogin("+15550100").second);
  EXPECT_FALSE(s->IsLoggedIn()) << "InitiateLogin stores nothing";
  ASSERT_TRUE(s->Login("ada", kPassword));
  {
    StderrCapture log;
    // The stored token is the empty string. What counts is that the key exists and that CheckToken
    // accepts the value, not that the value has any length.
    EXPECT_TRUE(s->IsLoggedIn());
    EXPECT_THAT(log.Text(), HasSubstr("svc::IsLoggedIn() is logged in\n"));
  }
  EXPECT_TRUE(s->Logout());
  EXPECT_FALSE(s->IsLoggedIn());
  // The second delete finds no key, which the store does not report as an error.
  EXPECT_TRUE(s->Logout()) << "signing out twice still succeeds";
}

TEST_F(AccountsTest, AReconnectCancelsCallsInFlightOnTheOldConnection) {
  // The stand-in holds the call until the test lets it go. Its state is
  // shared with the handler, not borrowed from this body: a second Login
  // can reach the stand-in after the body has ended (the framework may send
  // the cancelled call once more), and must find the release given, not a
  // dead promise that it would wait on for ever.
  struct Gate {
    std::promise<void> release;
    // A shared future, because more than one handler call may wait on it. It is initialized from
    // `release` and must stay declared after it.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> arrived;
    std::once_flag first;
  };
  auto gate = std::make_shared<Gate>();
  api_.On<::pb::LoginReq, ::pb::LoginResponse>(
      "Login", [gate](const ::pb::LoginReq&, ::pb::LoginResponse* r) {
        // A promise can be set once; a second arrival would throw here without the once_flag.
        std::call_once(gate->first, [&] { gate->arrived.set_value(); });
        gate->released.wait();
        r->set_success(true);
        r->set_jwt(kToken);
        return grpc::Status::OK;
      });
  auto s = NewService();
  StderrCapture log;
  // The async policy is needed: a deferred Login would not start before get(), and the wait for
  // its arrival would never end.
  auto login = std::async(std::launch::async,
                          [&] { return s->Login("ada", kPassword); });
  // Once the handler has been reached, Login has already taken its generation and its call is in
  // flight, so the sign-out is sure to fall in the middle.
  gate->arrived.get_future().wait();
  EXPECT_TRUE(s->Logout());
  // The release comes after the sign-out; given earlier, it could let the sign-in finish first.
  gate->release.set_value();
  EXPECT_FALSE(login.get()) << "signed out while the sign-in was under way";
  EXPECT_FALSE(s->IsLoggedIn());
  // The Canceled text shows that the reconnect itself ended the call, before keepSession could
  // compare generations.
  EXPECT_THAT(log.Text(),
              HasSubstr("svc::Login() - Error communicating with API RPC - "
                        "rpc error: code = Canceled desc = "));
}

TEST_F(AccountsTest, AStoreThatFailsFailsTheOperationWithItsText) {
  SignInReplies(kToken);
  auto s = NewService();
  // Writes start to fail after the service has connected, so the remote calls succeed and the
  // failure arises in keepSession.
  db_.FailWrites(true);
  {
    StderrCapture log;
    EXPECT_FALSE(s->Login("ada", kPassword));
    EXPECT_FALSE(s->LoginValidate(kInitiateToken, kOtp).second);
    std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("svc::Login() - Error storing the session "
                                "token - disk on fire\n"));
    EXPECT_THAT(text, HasSubstr("svc::LoginValidate() - Error storing the "
                                "session token - disk on fire\n"));
    EXPECT_THAT(text, Not(HasSubstr("Authentication successful!")));
    EXPECT_THAT(text, Not(HasSubstr("LoginValidate successful!")));
  }
  EXPECT_FALSE(s->IsLoggedIn());
  // keepSession reconnects only after a successful write, so this call still goes out on the first
  // connection, with its empty token.
  s->InitiateLogin("+15550100");
  EXPECT_THAT(LastJwt(), Optional(std::string("")))
      << "a sign-in that kept nothing does not change the connection";

  db_.FailWrites(false);
  ASSERT_TRUE(s->Login("ada", kPassword));
  db_.FailWrites(true);
  {
    StderrCapture log;
    // Logout reconnects even though the delete failed, and the new connection finds the token
    // still in the store.
    EXPECT_FALSE(s->Logout());
    EXPECT_THAT(log.Text(), HasSubstr("svc::Logout() - Error deleting the "
                                      "session token - disk on fire\n"));
  }
  EXPECT_TRUE(s->IsLoggedIn()) << "the token the store kept is still there";
  db_.FailWrites(false);
  EXPECT_TRUE(s->Logout());
  EXPECT_FALSE(s->IsLoggedIn());
}

TEST_F(AccountsTest, ASignOutDuringASignInKeepsTheUserSignedOut) {
  SignInReplies(kToken);
  // Both ways of signing in share signInStart and keepSession, so one scenario is run for each of
  // them.
  const std::vector<std::pair<const char*, std::function<bool(Service&)>>>
      kSignIns = {
          {"svc::Login()",
           [](Service& s) { return s.Login("ada", kPassword); }},
          {"svc::LoginValidate()",
           [](Service& s) {
             return s.LoginValidate(kInitiateToken, kOtp).second;
           }},
      };
  for (const auto& [name, sign_in] : kSignIns) {
    SCOPED_TRACE(name);
    auto s = NewService();
    // The API's reply has arrived; the sign-out runs before the token is
    // kept, as when the UI's Logout lands just behind the reply.
    int sign_outs = 0;
    // keepSession runs the hook after the token check and before it takes the lock, so Logout can
    // take that lock itself. If the sign-in began at generation 0, Logout makes it 1, the
    // comparison fails and the token is dropped.
    s->SetSignInHookForTest([&] {
      ++sign_outs;
      EXPECT_TRUE(s->Logout());
    });
    StderrCapture log;
    EXPECT_FALSE(sign_in(*s));
    // Proves that the hook ran, so the failed sign-in is due to the sign-out.
    EXPECT_EQ(sign_outs, 1);
    EXPECT_THAT(log.Text(),
                HasSubstr(std::string(name) +
                          " - signed out while the sign-in was under way\n"));
    EXPECT_FALSE(db_.Get(kTokenKey).ok());
    s->InitiateLogin("+15550100");
    EXPECT_THAT(LastJwt(), Optional(std::string("")));

    // A sign-in that begins after the sign-out keeps its token.
    s->SetSignInHookForTest(nullptr);
    // The hook has to be cleared first, or it would sign out again in the middle of this sign-in.
    EXPECT_TRUE(sign_in(*s));
    EXPECT_TRUE(s->IsLoggedIn());
    // Empties the store for the next round, whose service would otherwise start out signed in.
    ASSERT_TRUE(s->Logout());
  }
}

TEST_F(AccountsTest, UnusableTokensFromTheAPIAreNeitherKeptNorSent) {
  struct Case {
    // Used for the trace, so that a failure names the case without printing a token full of
    // control bytes.
    const char* name;
    std::string token;
  };
  // The NUL case passes its length, 6, because a plain C string would stop at "tok", which is a
  // usable token. The last case is 9216 bytes, over the limit of 8192.
  const Case kCases[] = {
      {"CR LF", "head\r\nx-injected: 1"},
      {"NUL", std::string("tok\0en", 6)},
      {"non-ASCII", "t\xc3\xb6ken"},
      {"space", "tok en"},
      {"DEL", "tok\x7f"},
      {"9 KiB", std::string(9 * 1024, 'a')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SignInReplies(c.token);
    // InitiateLogin has its own reply type and token field, so SignInReplies does not cover it.
    // The captured reference stays good because the table lives to the end of the test body.
    api_.On<::pb::Username, ::pb::InitiateLoginResponse>(
        "InitiateLogin",
        [&c](const ::pb::Username&, ::pb::InitiateLoginResponse* r) {
          r->set_success(true);
          r->set_initiate_login_jwt(c.token);
          return grpc::Status::OK;
        });
    auto s = NewService();
    StderrCapture log;
    EXPECT_FALSE(s->Login("ada", kPassword));
    EXPECT_FALSE(s->LoginValidate(kInitiateToken, kOtp).second);
    EXPECT_EQ(s->InitiateLogin("+15550100"),
              std::make_pair(std::string(), false));
    EXPECT_FALSE(db_.Get(kTokenKey).ok()) << "nothing stored";
    std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("svc::Login() - the API's session token is "
                                "unusable - the token "));
    EXPECT_THAT(text, HasSubstr("svc::LoginValidate() - the API's session "
                                "token is unusable - the token "));
    EXPECT_THAT(text, HasSubstr("svc::InitiateLogin() - the API's "
                                "initiate-login token is unusable - "));
    EXPECT_THAT(text, Not(HasSubstr("successful!")));
    // The log may say what is wrong with a token but must not quote it.
    EXPECT_THAT(text, Not(HasSubstr(c.token)));
  }

  // The limits themselves are usable: 8 KiB of visible ASCII, and the empty
  // token.
  const std::string longest = std::string(kMaxTokenSize - 1, 'a') + "~";
  for (const std::string& token : {longest, std::string()}) {
    SCOPED_TRACE(token.size());
    SignInReplies(token);
    auto s = NewService();
    EXPECT_TRUE(s->Login("ada", kPassword));
    // Compared as flags: a failure must not print 8 KiB.
    EXPECT_TRUE(db_.Get(kTokenKey).value_or("<none>") == token);
    s->InitiateLogin("+15550100");
    EXPECT_TRUE(LastJwt() == token) << "the next call carries it";
    ASSERT_TRUE(s->Logout());
  }
}

TEST_F(AccountsTest, AStoredUnusableTokenIsNeverSent) {
  // Written straight to the store, past the check in keepSession, so the connect step has to catch
  // it.
  ASSERT_TRUE(db_.Set(kTokenKey, "stored\r\ntoken").ok());
  StderrCapture log;
  auto s = NewService();
  EXPECT_TRUE(s->InitiateLogin("+15550100").second)
      << "the service goes on, as signed out";
  EXPECT_THAT(LastJwt(), Optional(std::string("")));
  std::string text = log.Text();
  // "stored" takes offsets 0 to 5, which puts the carriage return at offset 6.
  EXPECT_THAT(text, HasSubstr("svc::ConnectToAPIRPC() - the stored session "
                              "token is unusable - the token holds a byte "
                              "that is not visible ASCII at offset 6\n"));
  EXPECT_THAT(text, HasSubstr("svc::ConnectToAPIRPC() is not logged in\n"));
  EXPECT_FALSE(s->IsLoggedIn());

  // Whatever builds a client, a token that cannot be sent never reaches the
  // framework.
  size_t calls = api_.Calls().size();
  // Built without a Service, so neither the connect step nor keepSession has looked at the token.
  APIClient client(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(api_.port()),
                          grpc::InsecureChannelCredentials()),
      Auth{"bad\ntoken"});
  ::pb::Username request;
  ::pb::InitiateLoginResponse reply;
  grpc::Status st = client.Call(&KavoClient::InitiateLogin, request, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The unchanged count shows that the UNAUTHENTICATED status was produced on the client's side,
  // not by the server.
  EXPECT_EQ(api_.Calls().size(), calls);
}

TEST_F(AccountsTest, ACallThatGetsNoAnswerFailsAtItsDeadline) {
  api_.Stall("Login");
  api_.Stall("GetConnectProfile");
  auto s = std::make_unique<Service>(&db_);
  // The deadline is set before connecting, which is why the service is built by hand here and not
  // through NewService.
  s->SetRemoteCallDeadlineForTest(absl::Milliseconds(200));
  s->ConnectToAPIRPC();
  StderrCapture log;
  EXPECT_FALSE(s->Login("ada", kPassword));
  EXPECT_THAT(log.Text(),
              HasSubstr("svc::Login() - Error communicating with API RPC - "
                        "rpc error: code = DeadlineExceeded desc = "));
  absl::Status profile = s->GetConnectProfile();
  EXPECT_THAT(
      std::string(profile.message()),
      ::testing::StartsWith("rpc error: code = DeadlineExceeded desc = "));
  // A reconnect keeps the deadline.
  s->reconectAPIRPCConn();
  EXPECT_FALSE(s->Login("ada", kPassword));
  // One call came before the reconnect and one after it. Both reached the server, so the second
  // also failed by waiting and not for want of a connection.
  EXPECT_EQ(api_.CallsOf("Login").size(), 2u);
}

TEST_F(AccountsTest, ErrorTextsFromTheAPIAreBounded) {
  // The text after the line break has the shape of a log line, so an unaltered reason would look
  // like an entry of its own.
  Refuse(api_, "Register", {"line one\r\n2026/01/01 00:00:00 forged line"});
  api_.On<::pb::Username, ::pb::InitiateLoginResponse>(
      "InitiateLogin", [](const ::pb::Username&, ::pb::InitiateLoginResponse*) {
        return grpc::Status(grpc::StatusCode::INTERNAL,
                            std::string(3 * 1024, 'e'));
      });
  auto s = NewService();
  StderrCapture log;
  absl::Status refused = s->Register(models::Register{});
  // The carriage return and the line feed each become one space, hence the two spaces.
  EXPECT_EQ(refused.message(), "line one  2026/01/01 00:00:00 forged line");
  EXPECT_FALSE(s->InitiateLogin("+15550100").second);
  std::string text = log.Text();
  EXPECT_THAT(text, Not(HasSubstr("\n2026/01/01 00:00:00 forged line")));
  size_t at = text.find("svc::InitiateLogin() - Error communicating");
  ASSERT_NE(at, std::string::npos);
  std::string line = text.substr(at, text.find('\n', at) - at);
  // The 100 leaves room for the operation's prefix, which is 58 characters, and for the status
  // wording; the 3072 bytes sent would exceed the limit by far.
  EXPECT_LT(line.size(), 100 + kMaxErrorTextSize);
  EXPECT_THAT(line, ::testing::EndsWith("eee..."));
}

TEST_F(AccountsTest, SecretsNeverReachTheLog) {
  SignInReplies(kToken);
  // Begins before the service exists, so that the connect step's lines are searched too.
  StderrCapture log;
  auto s = NewService();
  (void)s->Register(models::Register{.FName = "Ada",
                                     .LName = "Lovelace",
                                     .Email = "ada@example.test",
                                     .Mobile = "+15550100",
                                     .Password = kPassword});
  s->InitiateLogin("+15550100");
  s->LoginValidate(kInitiateToken, kOtp);
  s->Login("ada", kPassword);
  s->IsLoggedIn();
  // Reconnecting while the token is still stored makes the connect step read it, one more place
  // where it could reach the log. Logout therefore comes last.
  s->reconectAPIRPCConn();
  s->Logout();
  std::string text = log.Text();
  for (const char* secret : {kPassword, kOtp, kToken, kInitiateToken}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(AccountsTest, ConcurrentSignInsAndOutsAreSafe) {
  SignInReplies(kToken);
  auto s = NewService();
  // Its text is never read; it keeps the many log lines out of the test's output.
  StderrCapture quiet;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 20; ++i) {
        // The six threads start at different steps, so unlike operations overlap. Of the 120
        // turns, each of the three operations gets 40.
        switch ((t + i) % 3) {
          case 0:
            // May fail: a sign-in or sign-out elsewhere closes the
            // connection this call is on.
            (void)s->Login("ada", kPassword);
            break;
          case 1:
            // Must succeed whatever the others do, since its result depends on the local delete
            // and not on a remote call.
            EXPECT_TRUE(s->Logout());
            break;
          default:
            // The answer depends on which thread was last, so it is not checked.
            s->IsLoggedIn();
        }
      }
    });
  }
  // The threads borrow `s`, so they have to end before it is destroyed.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kavo::svc

#include "tools/kavoctl/kavoctl.h"

#include <google/protobuf/util/json_util.h>
#include <grpc/grpc.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <sstream>
#include <utility>

#include "absl/status/status.h"

namespace kavo::kavoctl {

// Remembers the request even when no call is attached, so that a later Attach is refused. Returns
// true only if there was a call to cancel. TryCancel runs under the lock, which keeps Detach
// waiting and therefore the context alive until it is done. Because it locks a mutex, it does not
// belong inside a POSIX signal handler.
bool Interrupt::Trigger() {
  std::lock_guard<std::mutex> lock(mu_);
  triggered_ = true;
  if (ctx_ == nullptr) return false;
  ctx_->TryCancel();
  return true;
}

bool Interrupt::triggered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return triggered_;
}

// Returns false, leaving the context unattached, when Trigger came first; the caller must then not
// start its call. Testing the flag and storing the pointer under one lock leaves no gap in which
// an interrupt could get lost. The context is borrowed and must be detached before it is
// destroyed.
bool Interrupt::Attach(grpc::ClientContext* ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (triggered_) return false;
  ctx_ = ctx;
  return true;
}

// Once this returns, Trigger can no longer reach the context, so its owner may destroy it. The
// triggered state is kept.
void Interrupt::Detach() {
  std::lock_guard<std::mutex> lock(mu_);
  ctx_ = nullptr;
}

namespace {

using Handler = int (*)(const Invocation&, pb_kavo_sock::Kavo::StubInterface&,
                        Io&);

// One flag as the parser and the help see it. The placeholder decides the kind: empty makes a
// switch, which Parse stores in Invocation::switches, anything else makes a flag with a mandatory
// value, stored in Invocation::values.
struct FlagDef {
  std::string_view name;         // without the leading dashes
  std::string_view placeholder;  // empty for a switch
  bool required;
  std::string_view help;
};

// One row of the command table. The description has to end with a newline, since HelpText appends
// the next section straight after it, and run must not be null, since Execute calls it unchecked.
struct CommandDef {
  std::string_view name;
  std::string_view summary;      // one line for the program's help
  std::string_view description;  // paragraph for the command's help
  std::vector<FlagDef> flags;
  Handler run;
};

// Parse accepts these before or after the command. It handles port and timeout by name and treats
// whatever is left as json, so a further global flag needs its own branch there. The vector is
// allocated once and never freed, which keeps pointers from FindFlag valid until the process ends.
const std::vector<FlagDef>& GlobalFlags() {
  static const auto* flags = new std::vector<FlagDef>{
      {"port", "N", false, "the service's loopback port (default: $PORT)"},
      {"timeout", "SECONDS", false,
       "how long to wait for each answer (default 30)"},
      {"json", "", false, "print each reply as one JSON object per line"},
  };
  return *flags;
}

// Has to stay in step with kExitOk, kExitFailed and kExitUsage and with the way ReportRpcError
// sorts the gRPC status codes.
constexpr std::string_view kExitStatusHelp =
    "Exit status:\n"
    "  0  the service answered success\n"
    "  1  the service answered failure, or the call failed on the service\n"
    "  2  usage error, or the service could not be reached in time\n";

// Declared ahead of its definition because the lookup and help functions need the table, while the
// table itself needs the handlers defined further down.
const std::vector<CommandDef>& Commands();

// Matches the whole name exactly, with no abbreviations. An unknown or empty name gives null,
// which Synopsis and HelpText take as a request for the general text.
const CommandDef* FindCommand(std::string_view name) {
  for (const CommandDef& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The result points into the given vector and is valid only as long as that vector is neither
// changed nor destroyed.
const FlagDef* FindFlag(const std::vector<FlagDef>& flags,
                        std::string_view name) {
  for (const FlagDef& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Puts optional flags in brackets and leaves required ones bare. For login this gives "Usage:
// kavoctl [global flags] login --username USER [--password-stdin]".
std::string Synopsis(const CommandDef* cmd) {
  std::string s = "Usage: kavoctl [global flags] ";
  if (cmd == nullptr) return s + "<command> [flags]\n";
  s += cmd->name;
  for (const FlagDef& f : cmd->flags) {
    std::string flag = "--" + std::string(f.name);
    if (!f.placeholder.empty()) flag += " " + std::string(f.placeholder);
    s += f.required ? " " + flag : " [" + flag + "]";
  }
  return s + "\n";
}

void AppendFlags(std::string& s, const std::vector<FlagDef>& flags) {
  for (const FlagDef& f : flags) {
    std::string left = "  --" + std::string(f.name);
    if (!f.placeholder.empty()) left += " " + std::string(f.placeholder);
    // Pads to column 24 but keeps at least two spaces before the help text. "  --port N" has 10
    // characters and grows to 24; a left part of 23 would grow to 25 and push its help text one
    // column to the right.
    left.resize(std::max<size_t>(left.size() + 2, 24), ' ');
    s += left + std::string(f.help) + "\n";
  }
}

// Accepts a decimal number only if it fills the whole text and lies in [min, max]; otherwise
// returns false and leaves *out untouched. std::from_chars skips no white space and takes no plus
// sign, so " 80", "+80" and the empty string fail.
template <typename Int>
bool ParseInt(std::string_view text, Int min, Int max, Int* out) {
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The error code covers text without a number and values too large for Int; the end pointer
  // covers trailing characters. "80x" parses as 80 but stops one character early and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// ---- Output -------------------------------------------------------------

std::string Target(const Invocation& inv) {
  return "127.0.0.1:" + std::to_string(inv.port);
}

// An RPC that did not bring a reply. UNAVAILABLE and DEADLINE_EXCEEDED mean
// the service is not there (or not answering), which scripts must be able to
// tell from a refusal; any other status came from the service itself.
int ReportRpcError(std::string_view method, const grpc::Status& status,
                   const Invocation& inv, Io& io) {
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      io.err << "kavoctl: cannot reach the service on " << Target(inv) << ": "
             << status.error_message() << "\n";
      return kExitUsage;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      io.err << "kavoctl: no answer from the service on " << Target(inv)
             << " to " << method << " within " << inv.timeout.count() << " s\n";
      return kExitUsage;
    default:
      // gRPC and Abseil number the canonical status codes alike, so the cast serves to get a
      // readable name: code 7 prints as PERMISSION_DENIED.
      io.err << "kavoctl: " << method << " failed: "
             << absl::StatusCodeToString(
                    static_cast<absl::StatusCode>(status.error_code()))
             << ": " << status.error_message() << "\n";
      return kExitFailed;
  }
}

bool PrintJson(const google::protobuf::Message& reply, Io& io) {
  google::protobuf::util::JsonPrintOptions options;
  // Without this option a field at its default value, such as success being false, would be left
  // out of the JSON, and a script could not tell it from an absent one. White space stays off by
  // default, which keeps each object on one line.
  options.always_print_primitive_fields = true;
  std::string text;
  auto status =
      google::protobuf::util::MessageToJsonString(reply, &text, options);
  if (!status.ok()) {
    io.err << "kavoctl: cannot print the reply as JSON: " << status.message()
           << "\n";
    return false;
  }
  // Flushed per line so that a reader of a pipe sees each reply at once.
  io.out << text << std::endl;
  return true;
}

// The common shape of the replies that carry success, msg and errors. On
// success the text goes to standard output, on failure to standard error.
template <typename Reply>
int ReportOutcome(std::string_view method, const Reply& reply,
                  const Invocation& inv, Io& io) {
  // In JSON mode a refusal goes to standard output as well, so a script reads one stream and
  // learns the outcome from the success field or the exit status. A reply that cannot be printed
  // counts as a failure even if the service answered success.
  if (inv.json) {
    if (!PrintJson(reply, io)) return kExitFailed;
    return reply.success() ? kExitOk : kExitFailed;
  }
  std::ostream& dst = reply.success() ? io.out : io.err;
  if (!reply.msg().empty()) dst << reply.msg() << "\n";
  for (const std::string& e : reply.errors()) dst << "error: " << e << "\n";
  // A refusal with neither a message nor errors would otherwise end with status 1 and no word of
  // explanation.
  if (!reply.success() && reply.msg().empty() && reply.errors().empty()) {
    dst << "kavoctl: " << method << " failed without a message\n";
  }
  return reply.success() ? kExitOk : kExitFailed;
}

// Makes the context for one call with a single answer; gRPC does not allow a ClientContext to be
// reused. The deadline is a point in time fixed here, so handlers create the context after any
// password prompt, and the user's typing does not eat into the timeout.
std::unique_ptr<grpc::ClientContext> UnaryContext(const Invocation& inv) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + inv.timeout);
  // Fail at once when nothing listens, instead of retrying until the deadline.
  ctx->set_wait_for_ready(false);
  return ctx;
}

// ---- Secrets --------------------------------------------------------------

// One line of io.in when `from_stdin`, otherwise the terminal prompt. Never
// from the command line: argv is visible to every user of the machine.
absl::StatusOr<std::string> ReadSecret(bool from_stdin, std::string_view what,
                                       std::string_view flag,
                                       std::string_view prompt, Io& io) {
  if (from_stdin) {
    std::string line;
    // Fails only when the input ends before any character was read. A last line without a newline
    // is accepted, and an empty line yields an empty secret.
    if (!std::getline(io.in, line)) {
      return absl::InvalidArgumentError("no " + std::string(what) +
                                        " on standard input");
    }
    // A line with a Windows ending arrives as "secret\r", because getline removes only the
    // newline. One carriage return is dropped so that it does not become part of the secret.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // An unset prompt function stands for input that is not a terminal. Standard input is then not
  // read silently; the caller has to ask for that with the flag named in the message.
  if (!io.prompt) {
    return absl::InvalidArgumentError(
        "standard input is not a terminal; pass --" + std::string(flag) +
        " to read the " + std::string(what) + " from it");
  }
  return io.prompt(prompt);
}

// Shared by login and register, which both have to declare the password-stdin switch in the
// command table for Parse to accept it.
absl::StatusOr<std::string> ReadPassword(const Invocation& inv, Io& io) {
  return ReadSecret(inv.switches.contains("password-stdin"), "password",
                    "password-stdin", "Password: ", io);
}

// Uses the usage status because no call has been made at this point, so the service has neither
// accepted nor refused anything.
int ReportSecretError(const absl::Status& status, Io& io) {
  io.err << "kavoctl: " << status.message() << "\n";
  return kExitUsage;
}

// ---- Commands -----------------------------------------------------------

int RunLogin(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
             Io& io) {
  absl::StatusOr<std::string> password = ReadPassword(inv, io);
  if (!password.ok()) return ReportSecretError(password.status(), io);
  pb_kavo_sock::LoginReq req;
  // at() throws on a missing key. Parse has already refused an invocation without its required
  // flags, so any value read this way in a handler has to be marked required in the table.
  req.set_username(inv.values.at("username"));
  req.set_password(*std::move(password));
  pb_kavo_sock::StandardResponse reply;
  auto ctx = UnaryContext(inv);
  grpc::Status status = stub.Login(ctx.get(), req, &reply);
  if (!status.ok()) return ReportRpcError("Login", status, inv, io);
  return ReportOutcome("Login", reply, inv, io);
}

int RunOtpStart(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
                Io& io) {
  pb_kavo_sock::Username req;
  req.set_mobile(inv.values.at("mobile"));
  pb_kavo_sock::InitiateLoginResponse reply;
  auto ctx = UnaryContext(inv);
  grpc::Status status = stub.InitiateLogin(ctx.get(), req, &reply);
  if (!status.ok()) return ReportRpcError("InitiateLogin", status, inv, io);
  int exit_status = ReportOutcome("InitiateLogin", reply, inv, io);
  // Printed in text mode only, as the JSON object already carries the token as a field. The
  // "token: " prefix is promised in the command's description, so scripts may depend on it.
  if (!inv.json && !reply.initiate_login_jwt().empty()) {
    io.out << "token: " << reply.initiate_login_jwt() << "\n";
  }
  return exit_status;
}

int RunOtpVerify(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
                 Io& io) {
  absl::StatusOr<std::string> code =
      ReadSecret(inv.switches.contains("code-stdin"), "one-time code",
                 "code-stdin", "One-time code: ", io);
  if (!code.ok()) return ReportSecretError(code.status(), io);
  pb_kavo_sock::LoginValidateRequest req;
  req.set_initiate_login_jwt(inv.values.at("token"));
  req.set_otp(*std::move(code));
  pb_kavo_sock::LoginResponse reply;
  auto ctx = UnaryContext(inv);
  grpc::Status status = stub.LoginValidate(ctx.get(), req, &reply);
  if (!status.ok()) return ReportRpcError("LoginValidate", status, inv, io);
  int exit_status = ReportOutcome("LoginValidate", reply, inv, io);
  // The user is a sub-message that may be absent; the test avoids printing a line of empty fields.
  if (!inv.json && reply.has_user()) {
    const pb_kavo_sock::User& u = reply.user();
    io.out << "user: " << u.fname() << " " << u.lname() << " <" << u.email()
           << "> " << u.mobile() << " id " << u.id() << "\n";
  }
  return exit_status;
}

int RunRegister(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
                Io& io) {
  absl::StatusOr<std::string> password = ReadPassword(inv, io);
  if (!password.ok()) return ReportSecretError(password.status(), io);
  pb_kavo_sock::RegisterReq req;
  req.set_fname(inv.values.at("fname"));
  req.set_lname(inv.values.at("lname"));
  req.set_email(inv.values.at("email"));
  req.set_mobile(inv.values.at("mobile"));
  req.set_password(*std::move(password));
  pb_kavo_sock::StandardResponse reply;
  auto ctx = UnaryContext(inv);
  grpc::Status status = stub.Register(ctx.get(), req, &reply);
  if (!status.ok()) return ReportRpcError("Register", status, inv, io);
  return ReportOutcome("Register", reply, inv, io);
}

// Logout, Connect and Disconnect: an empty request, a StandardResponse.
template <grpc::Status (pb_kavo_sock::Kavo::StubInterface::*Method)(
    grpc::ClientContext*, const pb_kavo_sock::EmptyReq&,
    pb_kavo_sock::StandardResponse*)>
int RunSimple(std::string_view name, const Invocation& inv,
              pb_kavo_sock::Kavo::StubInterface& stub, Io& io) {
  pb_kavo_sock::StandardResponse reply;
  auto ctx = UnaryContext(inv);
  grpc::Status status =
      (stub.*Method)(ctx.get(), pb_kavo_sock::EmptyReq(), &reply);
  if (!status.ok()) return ReportRpcError(name, status, inv, io);
  return ReportOutcome(name, reply, inv, io);
}

// The handler type has no room for a method or its name, so this wrapper and the next two bind
// both for RunSimple. The string is the name shown in error messages.
int RunLogout(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
              Io& io) {
  return RunSimple<&pb_kavo_sock::Kavo::StubInterface::Logout>("Logout", inv,
                                                               stub, io);
}

int RunConnect(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
               Io& io) {
  return RunSimple<&pb_kavo_sock::Kavo::StubInterface::Connect>("Connect", inv,
                                                                stub, io);
}

int RunDisconnect(const Invocation& inv,
                  pb_kavo_sock::Kavo::StubInterface& stub, Io& io) {
  return RunSimple<&pb_kavo_sock::Kavo::StubInterface::Disconnect>(
      "Disconnect", inv, stub, io);
}

int RunStatus(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
              Io& io) {
  pb_kavo_sock::IsLoggedInResponse reply;
  auto ctx = UnaryContext(inv);
  grpc::Status status =
      stub.IsLoggedIn(ctx.get(), pb_kavo_sock::EmptyReq(), &reply);
  if (!status.ok()) return ReportRpcError("IsLoggedIn", status, inv, io);
  if (inv.json) return PrintJson(reply, io) ? kExitOk : kExitFailed;
  io.out << (reply.isloggedin() ? "signed in" : "signed out") << "\n";
  // Signed out is an answer and not a failure, so both states exit with 0. Only a failed call or a
  // failed JSON print gives another status.
  return kExitOk;
}

int RunDetails(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
               Io& io) {
  pb_kavo_sock::ConnectionDetailsResponse reply;
  auto ctx = UnaryContext(inv);
  grpc::Status status =
      stub.GetConnectionDetails(ctx.get(), pb_kavo_sock::EmptyReq(), &reply);
  if (!status.ok()) {
    return ReportRpcError("GetConnectionDetails", status, inv, io);
  }
  if (inv.json) return PrintJson(reply, io) ? kExitOk : kExitFailed;
  // Tells an allowance the service did not send from one whose numbers are zero; reading the
  // absent sub-message would print "used 0 of 0".
  if (!reply.has_data_free_allowance()) {
    io.out << "no data allowance reported\n";
    return kExitOk;
  }
  io.out << "used " << reply.data_free_allowance().used() << " of "
         << reply.data_free_allowance().total() << "\n";
  return kExitOk;
}

// Shared by tunnel-up and tunnel-down, which differ only in the flag they send. No outcome is read
// from the reply, so an OK status alone counts as success.
int RunConnectionUpdate(bool connected, const Invocation& inv,
                        pb_kavo_sock::Kavo::StubInterface& stub, Io& io) {
  pb_kavo_sock::ConnectionStatus req;
  req.set_connected(connected);
  pb_kavo_sock::EmptyResponse reply;
  auto ctx = UnaryContext(inv);
  grpc::Status status = stub.ConnectionUpdate(ctx.get(), req, &reply);
  if (!status.ok()) return ReportRpcError("ConnectionUpdate", status, inv, io);
  if (inv.json) return PrintJson(reply, io) ? kExitOk : kExitFailed;
  io.out << "reported the tunnel " << (connected ? "up" : "down") << "\n";
  return kExitOk;
}

int RunTunnelUp(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
                Io& io) {
  return RunConnectionUpdate(true, inv, stub, io);
}

int RunTunnelDown(const Invocation& inv,
                  pb_kavo_sock::Kavo::StubInterface& stub, Io& io) {
  return RunConnectionUpdate(false, inv, stub, io);
}

// Prints events until the count is reached, the stream ends or the interrupt fires. It is the only
// handler that attaches its context to io.interrupt, and it attaches before opening the stream, so
// an interrupt at any moment either prevents the call or cancels it.
int RunWatch(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
             Io& io) {
  int64_t limit = 0;  // 0: no limit
  if (auto it = inv.values.find("count"); it != inv.values.end()) {
    // Validated by Parse.
    ParseInt<int64_t>(it->second, 1, INT64_MAX, &limit);
  }
  // No deadline: the stream is meant to stay open. wait_for_ready(false)
  // still makes a missing service fail at once.
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(false);
  if (io.interrupt != nullptr && !io.interrupt->Attach(&ctx)) return kExitOk;
  // Detaches on every way out of the function. It is declared after ctx and therefore destroyed
  // before it, so the interrupt never holds a pointer to a dead context.
  struct Detacher {
    Interrupt* interrupt;
    ~Detacher() {
      if (interrupt != nullptr) interrupt->Detach();
    }
  } detacher{io.interrupt};

  std::unique_ptr<grpc::ClientReaderInterface<pb_kavo_sock::SockUpdateResponse>>
      reader = stub.SockUpdates(&ctx, pb_kavo_sock::EmptyReq());
  pb_kavo_sock::SockUpdateResponse event;
  int64_t seen = 0;
  // The limit is tested before Read, because Read blocks until another event comes. With --count 2
  // the loop stops right after the second event and does not wait for a third.
  while ((limit == 0 || seen < limit) && reader->Read(&event)) {
    ++seen;
    if (inv.json) {
      if (!PrintJson(event, io)) return kExitFailed;
    } else {
      io.out << event.type();
      if (!event.params_json().empty()) io.out << " " << event.params_json();
      if (!event.success()) io.out << " (failed)";
      // std::endl flushes each event, so a reader at the other end of a pipe sees it when it
      // happens and not when a buffer fills.
      io.out << std::endl;
    }
  }
  if (limit != 0 && seen == limit) {
    // Ends the call on the service's side too; the resulting CANCELLED
    // status is our own doing.
    ctx.TryCancel();
    reader->Finish();
    return kExitOk;
  }
  grpc::Status status = reader->Finish();
  // Has to come before the status check: a cancelled stream finishes with CANCELLED, which would
  // otherwise be reported as a failed call.
  if (io.interrupt != nullptr && io.interrupt->triggered()) return kExitOk;
  if (!status.ok()) return ReportRpcError("SockUpdates", status, inv, io);
  // The service closed the stream in good order but too early. With --count 5 and three events
  // this prints "after 3 of 5 events" and exits with 1; without a limit the same ending is a
  // success.
  if (limit != 0) {
    io.err << "kavoctl: the event stream ended after " << seen << " of "
           << limit << " events\n";
    return kExitFailed;
  }
  return kExitOk;
}

// The order here is the order in the general help. As with GlobalFlags, the vector is never freed,
// so the pointers FindCommand returns stay valid for the life of the process.
const std::vector<CommandDef>& Commands() {
  static const auto* commands = new std::vector<CommandDef>{
      {"login",
       "sign in with a user name and password",
       "Signs in with a user name and password (Login). The password is asked "
       "for\nwithout echo on a terminal, or read as one line of standard "
       "input with\n--password-stdin; it is never taken from the command "
       "line.\n",
       {{"username", "USER", true, "the account's user name"},
        {"password-stdin", "", false, "read the password from standard input"}},
       RunLogin},
      {"otp-start",
       "have a one-time code sent to a mobile number",
       "Starts a sign-in with a one-time code (InitiateLogin) and prints the "
       "token\nto pass to otp-verify, on a line \"token: <token>\".\n",
       {{"mobile", "NUMBER", true, "the account's mobile number"}},
       RunOtpStart},
      {"otp-verify",
       "sign in with the token of otp-start and the one-time code",
       "Completes a sign-in with a one-time code (LoginValidate). The code is "
       "a\nsecret: it is asked for without echo on a terminal, or read as one "
       "line of\nstandard input with --code-stdin.\n",
       {{"token", "TOKEN", true, "the token printed by otp-start"},
        {"code-stdin", "", false,
         "read the one-time code from standard input"}},
       RunOtpVerify},
      {"register",
       "create an account",
       "Creates an account (Register). The password is read as for login.\n",
       {{"fname", "NAME", true, "first name"},
        {"lname", "NAME", true, "last name"},
        {"email", "ADDRESS", true, "e-mail address"},
        {"mobile", "NUMBER", true, "mobile number"},
        {"password-stdin", "", false, "read the password from standard input"}},
       RunRegister},
      {"logout", "sign out", "Signs out (Logout).\n", {}, RunLogout},
      {"status",
       "say whether a user is signed in",
       "Prints \"signed in\" or \"signed out\" (IsLoggedIn). Exits with 0 "
       "either way;\nuse --json to read the flag in a script.\n",
       {},
       RunStatus},
      {"details",
       "show the data allowance used and its total",
       "Prints the data allowance as \"used U of T\" "
       "(GetConnectionDetails).\n",
       {},
       RunDetails},
      {"connect",
       "fetch the connection profile and start the tunnel",
       "Asks the service to connect (Connect). The answer comes once the "
       "profile\nis in place; that the tunnel started is reported later as a "
       "\"connected\"\nevent (see watch). Raise --timeout if the exchange "
       "takes long.\n",
       {},
       RunConnect},
      {"disconnect",
       "stop the tunnel",
       "Asks the service to stop the tunnel (Disconnect); its end is "
       "reported\nlater as a \"disconnected\" event (see watch).\n",
       {},
       RunDisconnect},
      {"tunnel-up",
       "report that the tunnel is up",
       "Reports the tunnel as up (ConnectionUpdate with connected true), as "
       "the UI\ndoes once it sees the connection work.\n",
       {},
       RunTunnelUp},
      {"tunnel-down",
       "report that the tunnel is down",
       "Reports the tunnel as down (ConnectionUpdate with connected false).\n",
       {},
       RunTunnelDown},
      {"watch",
       "print status events, one line each",
       "Opens the status event stream (SockUpdates) and prints each event's "
       "type\n(\"connected\", \"disconnected\") on a line of its own. Runs "
       "until interrupted\n(exit status 0), until the stream ends, or until "
       "--count events arrived.\nEach event goes to one stream only: another "
       "open stream may take it.\n",
       {{"count", "N", false, "exit with 0 after N events"}},
       RunWatch},
  };
  return *commands;
}

}  // namespace

// An empty or unknown name gives the general help with the command list, a known one its
// description and flags. The global flags and the exit statuses follow in both cases.
std::string HelpText(std::string_view command) {
  const CommandDef* cmd = FindCommand(command);
  std::string s = Synopsis(cmd);
  if (cmd == nullptr) {
    s += "\nA command-line client of the service's local control protocol, "
         "for use in\nplace of the desktop UI.\n\nCommands:\n";
    for (const CommandDef& c : Commands()) {
      std::string left = "  " + std::string(c.name);
      // resize also shortens, so a command name has to stay under 13 characters to keep a space
      // before its summary. The longest at present, tunnel-down, takes 13 of the 15 columns with
      // its indent.
      left.resize(15, ' ');
      s += left + std::string(c.summary) + "\n";
    }
  } else {
    s += "\n" + std::string(cmd->description);
    if (!cmd->flags.empty()) {
      s += "\nFlags:\n";
      AppendFlags(s, cmd->flags);
    }
  }
  s += "\nGlobal flags (before or after the command):\n";
  AppendFlags(s, GlobalFlags());
  // Written by hand because help is not in GlobalFlags; the spaces bring its text to the same
  // column 24 that AppendFlags uses.
  s += "  -h, --help            show this help";
  s += cmd == nullptr ? "; kavoctl <command> --help for a command\n" : "\n";
  s += "\n";
  s += kExitStatusHelp;
  return s;
}

// Reads the arguments in one pass, then checks required flags and values. The first problem ends
// it, and the result still carries the command seen so far, which Run uses to show the matching
// synopsis. Flag values are checked after the loop, so a repeated flag counts with its last value.
Invocation Parse(const std::vector<std::string>& args,
                 std::optional<std::string_view> port_env) {
  Invocation inv;
  const CommandDef* cmd = nullptr;
  std::optional<std::string> port_flag;
  std::optional<std::string> timeout_flag;
  auto fail = [&inv](std::string message) {
    inv.usage_error = std::move(message);
    return inv;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      inv.help = true;
      continue;
    }
    // A bare "--" is too short for this branch and ends up as an unknown flag below, while a lone
    // "-" is treated as a plain argument.
    if (arg.starts_with("--") && arg.size() > 2) {
      std::string_view name = arg.substr(2);
      std::optional<std::string> value;
      // Splits at the first equals sign only, so "--token=a=b" gives the name token and the value
      // "a=b".
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      const FlagDef* flag = FindFlag(GlobalFlags(), name);
      bool global = flag != nullptr;
      // A command's own flags are known only once the command has been read: "--username USER
      // login" fails with an unknown flag. Global flags are looked up first, so a command flag of
      // the same name would never be reached.
      if (flag == nullptr && cmd != nullptr) flag = FindFlag(cmd->flags, name);
      if (flag == nullptr) {
        return fail("unknown flag --" + std::string(name));
      }
      if (flag->placeholder.empty()) {
        if (value) return fail("--" + std::string(name) + " takes no value");
      } else if (!value) {
        if (i + 1 >= args.size()) {
          return fail("--" + std::string(name) + " needs a value");
        }
        // Takes the next argument whatever it looks like: "--username --json" stores "--json" as
        // the user name and does not switch on JSON output.
        value = args[++i];
      }
      if (!global) {
        if (value) {
          inv.values[std::string(name)] = *value;
        } else {
          inv.switches.insert(std::string(name));
        }
      } else if (name == "port") {
        port_flag = value;
      } else if (name == "timeout") {
        timeout_flag = value;
      } else {
        inv.json = true;
      }
      continue;
    }
    if (arg.starts_with("-") && arg != "-") {
      return fail("unknown flag " + std::string(arg));
    }
    if (cmd == nullptr) {
      cmd = FindCommand(arg);
      if (cmd == nullptr) return fail("unknown command " + std::string(arg));
      inv.command = std::string(arg);
      continue;
    }
    return fail("unexpected argument " + std::string(arg));
  }

  // Help comes before the remaining checks, so "login --help" works without a user name or a port.
  // Errors found in the loop have already returned by then and take precedence over help.
  if (inv.help) return inv;
  if (cmd == nullptr) return fail("no command given");
  for (const FlagDef& f : cmd->flags) {
    if (f.required && !inv.values.contains(f.name)) {
      return fail(std::string(cmd->name) + ": missing --" +
                  std::string(f.name));
    }
  }
  if (auto it = inv.values.find("count"); it != inv.values.end()) {
    int64_t count = 0;
    // Checks the text only and drops the number; RunWatch parses the same string again and relies
    // on this test having passed.
    if (!ParseInt<int64_t>(it->second, 1, INT64_MAX, &count)) {
      return fail("--count must be a positive whole number, not \"" +
                  it->second + "\"");
    }
  }
  if (timeout_flag) {
    int64_t seconds = 0;
    if (!ParseInt<int64_t>(*timeout_flag, 1, 24 * 3600, &seconds)) {
      return fail("--timeout must be a whole number of seconds from 1 to " +
                  std::to_string(24 * 3600) + ", not \"" + *timeout_flag +
                  "\"");
    }
    inv.timeout = std::chrono::seconds(seconds);
  }
  // The flag wins over the environment, and PORT is not even looked at when --port is given. A
  // PORT that is set but empty is reported as invalid, not as missing. Port 0 is refused in both.
  if (port_flag) {
    if (!ParseInt(*port_flag, 1, 65535, &inv.port)) {
      return fail("--port must be a port number from 1 to 65535, not \"" +
                  *port_flag + "\"");
    }
  } else if (port_env) {
    if (!ParseInt(*port_env, 1, 65535, &inv.port)) {
      return fail("PORT must be a port number from 1 to 65535, not \"" +
                  std::string(*port_env) + "\"");
    }
  } else {
    return fail("no port: pass --port or set PORT");
  }
  return inv;
}

int Execute(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
            Io& io) {
  const CommandDef* cmd = FindCommand(inv.command);
  // Cannot happen by way of Run, since Parse accepts only names from the table; it covers callers
  // that fill an Invocation themselves.
  if (cmd == nullptr) {
    io.err << "kavoctl: unknown command " << inv.command << "\n";
    return kExitUsage;
  }
  return cmd->run(inv, stub, io);
}

int Run(const std::vector<std::string>& args,
        std::optional<std::string_view> port_env, Io& io) {
  Invocation inv = Parse(args, port_env);
  // Tested before help because both can be set: "--help bogus" reports the unknown command. For
  // "login" without a user name this prints the missing flag, the synopsis of login and a pointer
  // to "kavoctl login --help".
  if (!inv.usage_error.empty()) {
    io.err << "kavoctl: " << inv.usage_error << "\n"
           << Synopsis(FindCommand(inv.command)) << "Run 'kavoctl "
           << (inv.command.empty() ? "" : inv.command + " ")
           << "--help' for more.\n";
    return kExitUsage;
  }
  if (inv.help) {
    io.out << HelpText(inv.command);
    return kExitOk;
  }
  grpc::ChannelArguments channel_args;
  // The service is on loopback: a proxy from the environment must not apply.
  channel_args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Creating the channel does not connect yet. A service that is not running shows up in the
  // handler's call as UNAVAILABLE, which ReportRpcError turns into the usage status.
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      Target(inv), grpc::InsecureChannelCredentials(), channel_args);
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub =
      pb_kavo_sock::Kavo::NewStub(channel);
  return Execute(inv, *stub, io);
}

}  // namespace kavo::kavoctl

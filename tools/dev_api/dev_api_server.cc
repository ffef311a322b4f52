/*
 * Answers the remote API from memory and hosts it on a plaintext gRPC port. Start builds the
 * service, seeds the demo account through the same Register that clients call, and only then
 * listens. A client signs in with a password in one call, or with InitiateLogin followed by
 * LoginValidate; both ways end in SignIn, which records the session token that GetConnectProfile
 * later demands. The maps share one mutex, and random draws, password hashing, sealing and code
 * delivery stay outside it. A refused request comes back as an OK call with success false, while
 * missing sessions, unusable keys and internal failures are gRPC errors.
 */
#include "tools/dev_api/dev_api_server.h"

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "pb_api_rpc/api_rpc.grpc.pb.h"
#include "tools/dev_api/profile_sealer.h"

namespace kavo::dev_api {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kSaltBytes = 16;
// Wrong codes a pending sign-in survives; the next wrong one ends it, so a
// six-digit code cannot be found by trying.
constexpr int kMaxWrongCodes = 3;
// Calls still running when this second is over are cancelled by the gRPC server.
constexpr auto kShutdownGrace = std::chrono::seconds(1);

// Login gives this one text for an unknown user name and for a wrong password, so the reply does
// not say which of the two failed.
constexpr char kInvalidCredentials[] = "invalid credentials";
constexpr char kInvalidCode[] = "invalid one-time code";
constexpr char kUnknownLoginRequest[] = "unknown or already used login request";

absl::StatusOr<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 on success only. On failure the zero-filled buffer is dropped, so a
  // caller cannot mistake it for random bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                 static_cast<int>(n)) != 1) {
    return absl::InternalError("the random source failed");
  }
  return out;
}

// An opaque token: 32 random bytes in hex.
absl::StatusOr<std::string> NewToken() {
  absl::StatusOr<std::string> bytes = RandomBytes(kTokenBytes);
  if (!bytes.ok()) return bytes.status();
  return absl::BytesToHexString(*bytes);
}

// Six decimal digits, uniform: draws above the largest multiple of 10^6
// that fits 32 bits are drawn again.
absl::StatusOr<std::string> NewOneTimeCode() {
  // 4,294,000,000 is 4294 full runs of the million codes, so each code has exactly 4294 draws. The
  // 967,296 values above it would give the codes 000000 to 967295 one draw more than the rest;
  // about one draw in 4440 lands there and is repeated.
  constexpr uint32_t kLimit = 4294u * 1000000u;
  for (;;) {
    uint32_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) {
      return absl::InternalError("the random source failed");
    }
    // The padding keeps leading zeros: a draw of 7,000,042 leaves 42 and becomes "000042".
    if (draw < kLimit) return absl::StrFormat("%06u", draw % 1000000u);
  }
}

// SHA-256 of salt and password: passwords are never kept as given.
std::string PasswordHash(std::string_view salt, std::string_view password) {
  // The salt differs per account, so equal passwords give different hashes. Register and Login
  // must join the two in the same order.
  std::string data = std::string(salt).append(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = EVP_Digest(data.data(), data.size(), digest, &size,
                             EVP_sha256(), nullptr) == 1;
  // The joined buffer holds the password in clear, and freeing a string does not wipe it. Unlike a
  // plain memset, this call is not optimized away.
  OPENSSL_cleanse(data.data(), data.size());
  // An empty hash matches nothing a successful digest gives.
  return ok ? std::string(reinterpret_cast<char*>(digest), size)
            : std::string();
}

bool SameBytes(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ.
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The mobile number as it is matched: without surrounding white space.
std::string MobileKey(std::string_view mobile) {
  // The stripped view still points into the caller's bytes, so it is copied before it is returned.
  // White space inside the number stays and counts in the match.
  return std::string(absl::StripAsciiWhitespace(
      absl::string_view(mobile.data(), mobile.size())));
}

// E-mail addresses are matched without regard to case or surrounding space.
std::string EmailKey(std::string_view email) {
  return absl::AsciiStrToLower(MobileKey(email));
}

// The reason travels in the reply and the call itself succeeds, so clients must look at success
// and not just at the status. A template, because the replies are unrelated message types that
// share these two fields.
template <typename Reply>
grpc::Status Refuse(Reply* reply, std::string_view error) {
  reply->set_success(false);
  reply->add_errors(std::string(error));
  return grpc::Status::OK;
}

// The cast relies on both libraries numbering their status codes alike, for example 3 for an
// invalid argument and 13 for an internal error.
grpc::Status ToGrpc(const absl::Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()),
                      std::string(status.message()));
}

void PrintOneTimeCode(std::string_view mobile, std::string_view code) {
  // The views need not end in a zero byte, so their lengths are passed as precisions, which printf
  // takes as int.
  std::fprintf(stderr, "one-time code for %.*s: %.*s\n",
               static_cast<int>(mobile.size()), mobile.data(),
               static_cast<int>(code.size()), code.data());
  std::fflush(stderr);
}

}  // namespace

// gRPC may run these methods on several threads at once, hence the lock around every use of the
// maps. The class stands outside the unnamed namespace because the header declares it by this name
// for DevApiServer to own.
class DevApiService final : public pb::Kavo::Service {
 public:
  explicit DevApiService(Options options) : options_(std::move(options)) {
    // Filling in the default here lets InitiateLogin call the function without a check; calling an
    // empty std::function throws.
    if (!options_.send_one_time_code) {
      options_.send_one_time_code = PrintOneTimeCode;
    }
  }

  // Adds the demo account; fails only when the random source does.
  absl::Status Seed() {
    pb::RegisterReq demo;
    demo.set_fname(std::string(kDemoFirstName));
    demo.set_lname(std::string(kDemoLastName));
    demo.set_email(std::string(kDemoEmail));
    demo.set_mobile(std::string(kDemoMobile));
    demo.set_password(std::string(kDemoPassword));
    pb::StandardResponse reply;
    // Going through Register gives the demo account the same normalized keys, salt and hash as any
    // other. Register ignores its context, so null will do. Refusals arrive with an OK status and
    // are not looked at here, so the demo constants must stay ones that Register accepts.
    grpc::Status status = Register(nullptr, &demo, &reply);
    if (!status.ok()) return absl::InternalError(status.error_message());
    return absl::OkStatus();
  }

  grpc::Status Register(grpc::ServerContext*, const pb::RegisterReq* request,
                        pb::StandardResponse* reply) override {
    Account account;
    account.fname = request->fname();
    account.lname = request->lname();
    // Both keys are normalized before they are checked, so a mobile number of blanks counts as
    // missing. The password below is taken exactly as given.
    account.email = EmailKey(request->email());
    account.mobile = MobileKey(request->mobile());
    if (account.email.find('@') == std::string::npos) {
      return Refuse(reply, "a valid e-mail address is required");
    }
    if (account.mobile.empty()) {
      return Refuse(reply, "a mobile number is required");
    }
    if (request->password().empty()) {
      return Refuse(reply, "a password is required");
    }
    absl::StatusOr<std::string> salt = RandomBytes(kSaltBytes);
    if (!salt.ok()) return ToGrpc(salt.status());
    account.salt = *std::move(salt);
    account.password_hash = PasswordHash(account.salt, request->password());

    absl::MutexLock lock(&mu_);
    // Checks and inserts share one lock, so two registrations of the same address cannot both
    // pass. Both checks come before the first write, so a refusal leaves the maps unchanged.
    if (by_email_.contains(account.email)) {
      return Refuse(reply, "an account with this e-mail already exists");
    }
    if (by_mobile_.contains(account.mobile)) {
      return Refuse(reply, "an account with this mobile number already exists");
    }
    // Accounts are not removed, so the count plus one is an unused id: the demo account gets "1",
    // the next one "2".
    account.id = absl::StrCat(accounts_.size() + 1);
    by_email_[account.email] = account.id;
    by_mobile_[account.mobile] = account.id;
    // This comes last because the index entries above still read the account's fields. std::move
    // is just a cast, so the subscript copies the id before the assignment takes the account's
    // contents.
    accounts_[account.id] = std::move(account);
    reply->set_success(true);
    reply->set_msg("account registered");
    return grpc::Status::OK;
  }

  grpc::Status InitiateLogin(grpc::ServerContext*, const pb::Username* request,
                             pb::InitiateLoginResponse* reply) override {
    const std::string mobile = MobileKey(request->mobile());
    absl::StatusOr<std::string> token = NewToken();
    if (!token.ok()) return ToGrpc(token.status());
    absl::StatusOr<std::string> code = NewOneTimeCode();
    if (!code.ok()) return ToGrpc(code.status());
    {
      // The lock ends with this block, before the code is delivered: the callback is the caller's
      // own code and may be slow.
      absl::MutexLock lock(&mu_);
      auto it = by_mobile_.find(mobile);
      if (it == by_mobile_.end()) {
        return Refuse(reply, "no account with this mobile number");
      }
      // Stored before the code goes out, so whoever receives the code can use it at once. Entries
      // are keyed by token, so a second request for the same number does not replace the first.
      pending_[*token] = PendingLogin{it->second, *code, 0};
    }
    options_.send_one_time_code(mobile, *code);
    reply->set_success(true);
    reply->set_msg("one-time code sent");
    reply->set_initiate_login_jwt(*std::move(token));
    return grpc::Status::OK;
  }

  grpc::Status LoginValidate(grpc::ServerContext*,
                             const pb::LoginValidateRequest* request,
                             pb::LoginResponse* reply) override {
    // Drawn before the pending sign-in is touched: if the random source fails, the client can try
    // again with the same token and code.
    absl::StatusOr<std::string> session = NewToken();
    if (!session.ok()) return ToGrpc(session.status());

    absl::MutexLock lock(&mu_);
    auto it = pending_.find(request->initiate_login_jwt());
    if (it == pending_.end()) return Refuse(reply, kUnknownLoginRequest);
    PendingLogin& pending = it->second;
    if (!SameBytes(request->otp(), pending.code)) {
      // The first three wrong codes leave the entry in place; the fourth raises the count to 4 and
      // erases it. That fourth call still answers with the wrong-code text, and later ones find no
      // request.
      if (++pending.wrong_codes > kMaxWrongCodes) pending_.erase(it);
      return Refuse(reply, kInvalidCode);
    }
    // The id is copied because erasing the entry destroys what pending refers to. Erasing under
    // the same lock as the check lets a code sign in once, even when two calls race.
    const std::string account_id = pending.account_id;
    pending_.erase(it);
    return SignIn(account_id, *std::move(session), reply);
  }

  grpc::Status Login(grpc::ServerContext*, const pb::LoginReq* request,
                     pb::LoginResponse* reply) override {
    absl::StatusOr<std::string> session = NewToken();
    if (!session.ok()) return ToGrpc(session.status());
    Account account;
    {
      absl::MutexLock lock(&mu_);
      const Account* found = FindByUsername(request->username());
      if (found == nullptr) return Refuse(reply, kInvalidCredentials);
      // A copy, because the pointer leads into guarded data and the lock is released before
      // hashing.
      account = *found;
    }
    // Hash outside the lock: it is the slow part of a sign-in.
    if (!SameBytes(PasswordHash(account.salt, request->password()),
                   account.password_hash)) {
      return Refuse(reply, kInvalidCredentials);
    }
    // The account may be looked up by id again after the gap in locking, since nothing removes
    // accounts.
    absl::MutexLock lock(&mu_);
    return SignIn(account.id, *std::move(session), reply);
  }

  grpc::Status IsOnPartnerNetwork(
      grpc::ServerContext*, const pb::EmptyReq*,
      pb::IsOnPartnerNetworkResponse* reply) override {
    reply->set_success(true);
    reply->set_msg("not on a partner network");
    reply->set_is_on_partner_etwork(false);
    return grpc::Status::OK;
  }

  grpc::Status GetConnectProfile(grpc::ServerContext* context,
                                 const pb::ConnectProfileReq* request,
                                 pb::ConnectProfileResponse* reply) override {
    // The session is checked first, so a caller without one gets UNAUTHENTICATED whatever key it
    // sent.
    grpc::Status auth = Authenticate(*context);
    if (!auth.ok()) return auth;
    if (!request->has_client_pub_key()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "client_pub_key is required");
    }
    // Runs without the lock: the profile does not change after construction. A refused client key
    // comes back through ToGrpc with the sealer's own status code.
    absl::StatusOr<SealedProfile> sealed =
        SealProfile(request->client_pub_key().x(),
                    request->client_pub_key().y(), options_.profile);
    if (!sealed.ok()) return ToGrpc(sealed.status());
    reply->mutable_server_pub_key()->set_x(std::move(sealed->server_x));
    reply->mutable_server_pub_key()->set_y(std::move(sealed->server_y));
    reply->set_encrypted_connect_profile(std::move(sealed->ciphertext_and_tag));
    reply->set_nonce(std::move(sealed->nonce));
    reply->set_success(true);
    reply->set_msg("connect profile issued");
    return grpc::Status::OK;
  }

  grpc::Status GetNotifications(grpc::ServerContext*, const pb::EmptyReq*,
                                pb::Notifications* reply) override {
    reply->set_success(true);
    // The count in this text has to follow the number of notifications added below.
    reply->set_msg("1 notification");
    pb::Notification* note = reply->add_notifications();
    note->set_title("Development server");
    note->set_body(
        "This is kavo-dev-api: accounts live in memory and the connect "
        "profile is a demo.");
    return grpc::Status::OK;
  }

 private:
  // The e-mail and mobile number are kept in their normalized form, which is also what a sign-in
  // reply shows.
  struct Account {
    std::string id;
    std::string fname;
    std::string lname;
    std::string email;
    std::string mobile;
    std::string salt;
    std::string password_hash;
  };

  struct PendingLogin {
    std::string account_id;
    std::string code;
    int wrong_codes;
  };

  // The user name is an e-mail address or a mobile number.
  const Account* FindByUsername(std::string_view username)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // The e-mail index is asked first, so it wins if the same text is also a mobile number. The
    // at() calls find their account because Register writes index and account under one lock. The
    // pointer may be used only while mu_ is held.
    if (auto id = by_email_.find(EmailKey(username)); id != by_email_.end()) {
      return &accounts_.at(id->second);
    }
    if (auto id = by_mobile_.find(MobileKey(username));
        id != by_mobile_.end()) {
      return &accounts_.at(id->second);
    }
    return nullptr;
  }

  // The common end of both sign-ins. The caller has already proved who it is, and account_id must
  // name an existing account, or at() throws.
  grpc::Status SignIn(const std::string& account_id, std::string session,
                      pb::LoginResponse* reply)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const Account& account = accounts_.at(account_id);
    pb::User* user = reply->mutable_user();
    user->set_fname(account.fname);
    user->set_lname(account.lname);
    user->set_email(account.email);
    user->set_mobile(account.mobile);
    user->set_id(account.id);
    // The reply takes its copy before the next line moves the token into the map.
    reply->set_jwt(session);
    sessions_[std::move(session)] = account_id;
    reply->set_success(true);
    reply->set_msg("signed in");
    return grpc::Status::OK;
  }

  // OK when the call carries a session token this server issued as "jwt".
  // Tokens stay valid for the server's lifetime: signing out is the client
  // forgetting its token.
  grpc::Status Authenticate(const grpc::ServerContext& context)
      ABSL_LOCKS_EXCLUDED(mu_) {
    const auto& metadata = context.client_metadata();
    auto it = metadata.find("jwt");
    if (it == metadata.end() || it->second.empty()) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                          "missing session token: sign in first");
    }
    // Metadata values carry a length and no terminating zero, so the token is copied out by size.
    const std::string token(it->second.data(), it->second.size());
    absl::MutexLock lock(&mu_);
    // Initiate-login tokens live in pending_ and are therefore not accepted here.
    if (!sessions_.contains(token)) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                          "invalid session token: sign in again");
    }
    return grpc::Status::OK;
  }

  Options options_;  // not changed after construction

  absl::Mutex mu_;
  std::map<std::string, Account> accounts_ ABSL_GUARDED_BY(mu_);  // by id
  // Normalized e-mail address, and below it normalized mobile number, to account id.
  std::map<std::string, std::string> by_email_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string> by_mobile_ ABSL_GUARDED_BY(mu_);
  // Session token to account id.
  std::map<std::string, std::string> sessions_ ABSL_GUARDED_BY(mu_);
  // Initiate-login token to the sign-in it waits to complete.
  std::map<std::string, PendingLogin> pending_ ABSL_GUARDED_BY(mu_);
};

absl::StatusOr<std::unique_ptr<DevApiServer>> DevApiServer::Start(
    std::string_view host, int port, Options options) {
  auto service = std::make_unique<DevApiService>(std::move(options));
  // Seeded before the port opens, so the first client already finds the demo account.
  if (absl::Status seeded = service->Seed(); !seeded.ok()) return seeded;

  // An IPv6 host needs brackets to set its own colons apart from the one before the port: "::1"
  // becomes "[::1]".
  const std::string bracketed = host.find(':') != std::string_view::npos
                                    ? std::string("[").append(host).append("]")
                                    : std::string(host);
  // BuildAndStart writes the port really bound here and leaves 0 if binding failed, so this
  // variable has to outlive that call.
  int bound = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(absl::StrCat(bracketed, ":", port),
                           grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound == 0) {
    return absl::UnavailableError(
        absl::StrCat("cannot listen on ", bracketed, ":", port));
  }
  // The constructor is private, out of reach of std::make_unique. The address is built from the
  // bound port, as the requested one may be 0.
  return std::unique_ptr<DevApiServer>(
      new DevApiServer(std::move(service), std::move(server), bound,
                       absl::StrCat(bracketed, ":", bound)));
}

// gRPC holds a bare pointer to the service, so the server must go first. Members are destroyed in
// reverse order of declaration, and service_ is declared before server_.
DevApiServer::DevApiServer(std::unique_ptr<DevApiService> service,
                           std::unique_ptr<grpc::Server> server, int port,
                           std::string address)
    : service_(std::move(service)),
      server_(std::move(server)),
      port_(port),
      address_(std::move(address)) {}

DevApiServer::~DevApiServer() { Shutdown(); }

void DevApiServer::Shutdown() {
  // A second thread that calls this during a shutdown waits for the first to finish, so every
  // caller returns to a stopped server.
  std::call_once(shut_down_, [this] {
    server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    server_->Wait();
  });
}

}  // namespace kavo::dev_api

#include "tests/support/fake_api.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace kavo::testing {
namespace {

std::string Pad32(const std::string& v) {
  return v.size() >= 32 ? v.substr(v.size() - 32)
                        : std::string(32 - v.size(), '\0') + v;
}

std::string StripZeros(std::string v) {
  size_t i = 0;
  while (i < v.size() && v[i] == '\0') ++i;
  return v.substr(i);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey PublicKeyFromPoint(const std::string& x, const std::string& y) {
  if (x.size() > 32 || y.size() > 32) return nullptr;
  std::string point = "\x04" + Pad32(x) + Pad32(y);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>("P-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return nullptr;
  // fromdata decodes the point, which fails for a point off the curve.
  return Pkey(key);
}

std::string Coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string Derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
  size_t n = 0;
  std::string secret;
  if (EVP_PKEY_derive_init(ctx) == 1 &&
      EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &n) == 1) {
    secret.resize(n);
    EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()), &n);
    secret.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  return secret;
}

std::string Seal(const std::string& key, const std::string& nonce,
                 const std::string& plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len,
                      &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

grpc::Status SealProfile(const ::pb::PubKey& client, const std::string& profile,
                         ServerKey which, ::pb::ConnectProfileResponse* reply) {
  Pkey peer =
      PublicKeyFromPoint(StripZeros(client.x()), StripZeros(client.y()));
  if (peer == nullptr) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "client point is not on P-256");
  }
  for (;;) {
    Pkey server(EVP_EC_gen("P-256"));
    std::string key = StripZeros(Derive(server.get(), peer.get()));
    bool usable = key.size() == 16 || key.size() == 24 || key.size() == 32;
    bool wanted = which == ServerKey::kUsable ? usable : key.size() == 31;
    if (!wanted) continue;
    std::string nonce(12, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
    reply->mutable_server_pub_key()->set_x(
        Coordinate(server.get(), OSSL_PKEY_PARAM_EC_PUB_X));
    reply->mutable_server_pub_key()->set_y(
        Coordinate(server.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
    reply->set_nonce(nonce);
    // A 31-byte key cannot seal anything the client could open; the bytes
    // only have to be there.
    reply->set_encrypted_connect_profile(
        usable ? Seal(key, nonce, profile)
               : std::string(profile.size() + 16, 'x'));
    reply->set_success(true);
    return grpc::Status::OK;
  }
}

FakeAPI::FakeAPI() {
  On<::pb::RegisterReq, ::pb::StandardResponse>(
      "Register", [](const ::pb::RegisterReq&, ::pb::StandardResponse* r) {
        r->set_success(true);
        return grpc::Status::OK;
      });
  On<::pb::Username, ::pb::InitiateLoginResponse>(
      "InitiateLogin",
      [](const ::pb::Username&, ::pb::InitiateLoginResponse* r) {
        r->set_success(true);
        r->set_initiate_login_jwt("initiate-token-1");
        return grpc::Status::OK;
      });
  auto signed_in = [](::pb::LoginResponse* r) {
    r->set_success(true);
    r->set_jwt("session-token-1");
    r->mutable_user()->set_fname("Ada");
    r->mutable_user()->set_lname("Lovelace");
    r->mutable_user()->set_email("ada@example.test");
    r->mutable_user()->set_mobile("+15550100");
    r->mutable_user()->set_id("user-1");
    return grpc::Status::OK;
  };
  On<::pb::LoginValidateRequest, ::pb::LoginResponse>(
      "LoginValidate",
      [signed_in](const ::pb::LoginValidateRequest&, ::pb::LoginResponse* r) {
        return signed_in(r);
      });
  On<::pb::LoginReq, ::pb::LoginResponse>(
      "Login", [signed_in](const ::pb::LoginReq&, ::pb::LoginResponse* r) {
        return signed_in(r);
      });
  SetHandler("GetConnectProfile", [this](const google::protobuf::Message& req,
                                         google::protobuf::Message* reply) {
    std::string profile;
    {
      MutexLock lock(&mu_);
      profile = profile_;
    }
    return SealProfile(
        static_cast<const ::pb::ConnectProfileReq&>(req).client_pub_key(),
        profile, ServerKey::kUsable,
        static_cast<::pb::ConnectProfileResponse*>(reply));
  });
  profile_ = "client\ndev tun\nremote vpn.example.net 1194\n";
}

FakeAPI::~FakeAPI() { Stop(); }

int FakeAPI::Start(int port,
                   std::shared_ptr<grpc::ServerCredentials> credentials) {
  stopping_ = false;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(
      "127.0.0.1:" + std::to_string(port),
      credentials != nullptr ? credentials : grpc::InsecureServerCredentials(),
      &port_);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, 16 * 1024);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  return port_;
}

void FakeAPI::Stop() {
  stopping_ = true;
  if (server_ != nullptr) {
    server_->Shutdown();
    server_->Wait();
    server_.reset();
  }
}

std::vector<FakeAPI::Call> FakeAPI::Calls() {
  MutexLock lock(&mu_);
  return calls_;
}

std::vector<FakeAPI::Call> FakeAPI::CallsOf(const std::string& method) {
  std::vector<Call> out;
  for (Call& c : Calls()) {
    if (c.method == method) out.push_back(std::move(c));
  }
  return out;
}

void FakeAPI::SetHandler(const std::string& method, AnyHandler handler) {
  MutexLock lock(&mu_);
  handlers_[method] = std::move(handler);
}

void FakeAPI::Stall(const std::string& method) {
  MutexLock lock(&mu_);
  stalled_.insert(method);
}

void FakeAPI::SetProfile(std::string profile) {
  MutexLock lock(&mu_);
  profile_ = std::move(profile);
}

grpc::Status FakeAPI::Handle(const std::string& method,
                             grpc::ServerContext* ctx,
                             const google::protobuf::Message& req,
                             google::protobuf::Message* reply) {
  Call call{method, req.SerializeAsString(), std::nullopt};
  const auto& md = ctx->client_metadata();
  if (auto it = md.find("jwt"); it != md.end()) {
    call.jwt = std::string(it->second.data(), it->second.size());
  }
  AnyHandler handler;
  bool stalled;
  {
    MutexLock lock(&mu_);
    calls_.push_back(std::move(call));
    if (auto it = handlers_.find(method); it != handlers_.end()) {
      handler = it->second;
    }
    stalled = stalled_.count(method) > 0;
  }
  if (stalled) {
    while (!ctx->IsCancelled() && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "stalled call given up");
  }
  if (!handler) return grpc::Status::OK;
  return handler(req, reply);
}

grpc::Status FakeAPI::Register(grpc::ServerContext* c,
                               const ::pb::RegisterReq* q,
                               ::pb::StandardResponse* r) {
  return Handle("Register", c, *q, r);
}
grpc::Status FakeAPI::InitiateLogin(grpc::ServerContext* c,
                                    const ::pb::Username* q,
                                    ::pb::InitiateLoginResponse* r) {
  return Handle("InitiateLogin", c, *q, r);
}
grpc::Status FakeAPI::LoginValidate(grpc::ServerContext* c,
                                    const ::pb::LoginValidateRequest* q,
                                    ::pb::LoginResponse* r) {
  return Handle("LoginValidate", c, *q, r);
}
grpc::Status FakeAPI::Login(grpc::ServerContext* c, const ::pb::LoginReq* q,
                            ::pb::LoginResponse* r) {
  return Handle("Login", c, *q, r);
}
grpc::Status FakeAPI::IsOnPartnerNetwork(grpc::ServerContext* c,
                                         const ::pb::EmptyReq* q,
                                         ::pb::IsOnPartnerNetworkResponse* r) {
  return Handle("IsOnPartnerNetwork", c, *q, r);
}
grpc::Status FakeAPI::GetConnectProfile(grpc::ServerContext* c,
                                        const ::pb::ConnectProfileReq* q,
                                        ::pb::ConnectProfileResponse* r) {
  return Handle("GetConnectProfile", c, *q, r);
}
grpc::Status FakeAPI::GetNotifications(grpc::ServerContext* c,
                                       const ::pb::EmptyReq* q,
                                       ::pb::Notifications* r) {
  return Handle("GetNotifications", c, *q, r);
}

}  // namespace kavo::testing

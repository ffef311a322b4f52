#include "rpc/caller_check.h"

#include <grpc/grpc_security.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "logger/log.h"

namespace kavo::rpc {

namespace {

// Parses "a.b.c.d:port" at the whole of `text`.
std::optional<platform::TcpEndpoint> ParseIpv4AndPort(std::string_view text) {
  platform::TcpEndpoint end;
  uint32_t part = 0;
  int parts = 0, digits = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<uint32_t>(c - '0');
      if (++digits > 3 || part > 255) return std::nullopt;
    } else if ((c == '.' && parts < 3) || (c == ':' && parts == 3)) {
      if (digits == 0) return std::nullopt;
      end.address = end.address << 8 | part;
      part = 0;
      digits = 0;
      if (++parts == 4) break;
    } else {
      return std::nullopt;
    }
  }
  if (parts != 4) return std::nullopt;
  uint32_t port = 0;
  digits = 0;
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9' || ++digits > 5) return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (digits == 0 || port > 0xffff) return std::nullopt;
  end.port = static_cast<uint16_t>(port);
  return end;
}

bool ConsumePrefix(std::string_view* text, std::string_view prefix) {
  if (text->substr(0, prefix.size()) != prefix) return false;
  text->remove_prefix(prefix.size());
  return true;
}

// A stream refused before it started.
class RefusedWriteReactor
    : public grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse> {
 public:
  explicit RefusedWriteReactor(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

}  // namespace

bool IsServedUid(uint32_t owner_uid, uint32_t service_uid) {
  return owner_uid == service_uid || owner_uid == 0;
}

bool IsServedSid(std::string_view owner_sid, std::string_view service_sid) {
  if (owner_sid.empty()) return false;
  return owner_sid == service_sid || owner_sid == kLocalSystemSid;
}

std::optional<platform::TcpEndpoint> ParsePeer(std::string_view peer) {
  if (ConsumePrefix(&peer, "ipv4:")) return ParseIpv4AndPort(peer);
  if (!ConsumePrefix(&peer, "ipv6:")) return std::nullopt;
  if (!ConsumePrefix(&peer, "[") && !ConsumePrefix(&peer, "%5B") &&
      !ConsumePrefix(&peer, "%5b")) {
    return std::nullopt;
  }
  if (!ConsumePrefix(&peer, "::ffff:") && !ConsumePrefix(&peer, "::FFFF:")) {
    return std::nullopt;
  }
  // "a.b.c.d]:port" becomes "a.b.c.d:port".
  size_t close = peer.find(']');
  size_t close_length = 1;
  if (close == peer.npos) {
    close = peer.find("%5D");
    if (close == peer.npos) close = peer.find("%5d");
    close_length = 3;
  }
  if (close == peer.npos) return std::nullopt;
  std::string joined(peer.substr(0, close));
  joined += peer.substr(close + close_length);
  return ParseIpv4AndPort(joined);
}

std::string RefusalLine(std::string_view account, long pid,
                        int64_t suppressed) {
  std::string line = "rpc: refused a local connection from ";
  line += account;
  line += pid >= 0 ? " (pid " + std::to_string(pid) + ")" : " (pid unknown)";
  line += ": ";
  line += kRefusedCallerText;
  if (suppressed > 0) {
    line += "; " + std::to_string(suppressed) +
            " more refused since the last such line";
  }
  return line;
}

RefusalLog::RefusalLog(int lines_per_second, Clock clock)
    : lines_per_second_(lines_per_second), clock_(std::move(clock)) {}

bool RefusalLog::Take(int64_t* suppressed) {
  const auto now = clock_();
  MutexLock lock(&mu_);
  if (lines_in_window_ == 0 || now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    lines_in_window_ = 0;
  }
  if (lines_in_window_ >= lines_per_second_) {
    ++suppressed_;
    return false;
  }
  ++lines_in_window_;
  *suppressed = std::exchange(suppressed_, 0);
  return true;
}

CallerCheckedServer::CallerCheckedServer(pb::KavoServer* inner,
                                         const std::string& port)
    : CallerCheckedServer(inner, SystemCallerLookup(port)) {}

CallerCheckedServer::CallerCheckedServer(pb::KavoServer* inner,
                                         CallerLookup lookup,
                                         RefusalLog::Clock clock)
    : inner_(inner),
      lookup_(std::move(lookup)),
      refusals_(kRefusalLinesPerSecond, std::move(clock)) {}

CallerCheckedServer::~CallerCheckedServer() {
  MutexLock lock(&mu_);
  for (grpc_auth_context* connection : kept_order_) {
    grpc_auth_context_release(connection);
  }
}

grpc::Status CallerCheckedServer::Admit(grpc::ServerContextBase* ctx) {
  if (!lookup_) return grpc::Status::OK;
  const grpc::Status refused(grpc::StatusCode::PERMISSION_DENIED,
                             std::string(kRefusedCallerText));
  // One security context per connection, shared by all of its calls; the
  // reference taken here is either kept with the decision or dropped.
  grpc_auth_context* connection = grpc_call_auth_context(ctx->c_call());
  if (connection != nullptr) {
    MutexLock lock(&mu_);
    auto kept = decided_.find(connection);
    if (kept != decided_.end()) {
      bool served = kept->second;
      grpc_auth_context_release(connection);
      return served ? grpc::Status::OK : refused;
    }
  }

  // Outside the lock: the lookup reads system tables.
  Caller caller = lookup_(ctx->peer());
  bool first = true;
  std::vector<grpc_auth_context*> dropped;
  if (connection != nullptr) {
    MutexLock lock(&mu_);
    auto [kept, inserted] = decided_.emplace(connection, caller.served);
    if (inserted) {
      kept_order_.push_back(connection);
      while (kept_order_.size() > kMaxKeptConnections) {
        decided_.erase(kept_order_.front());
        dropped.push_back(kept_order_.front());
        kept_order_.pop_front();
      }
    } else {
      // Another call on the same connection decided first, and logged.
      first = false;
      caller.served = kept->second;
      dropped.push_back(connection);
    }
  }
  for (grpc_auth_context* old : dropped) grpc_auth_context_release(old);
  if (caller.served) return grpc::Status::OK;
  int64_t suppressed = 0;
  if (first && refusals_.Take(&suppressed)) {
    log::Print(RefusalLine(caller.account, caller.pid, suppressed));
  }
  return refused;
}

grpc::Status CallerCheckedServer::Login(grpc::ServerContext* ctx,
                                        const pb_kavo_sock::LoginReq* req,
                                        pb_kavo_sock::StandardResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->Login(ctx, req, res);
}

grpc::Status CallerCheckedServer::Logout(grpc::ServerContext* ctx,
                                         const pb_kavo_sock::EmptyReq* req,
                                         pb_kavo_sock::StandardResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->Logout(ctx, req, res);
}

grpc::Status CallerCheckedServer::InitiateLogin(
    grpc::ServerContext* ctx, const pb_kavo_sock::Username* req,
    pb_kavo_sock::InitiateLoginResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->InitiateLogin(ctx, req, res);
}

grpc::Status CallerCheckedServer::LoginValidate(
    grpc::ServerContext* ctx, const pb_kavo_sock::LoginValidateRequest* req,
    pb_kavo_sock::LoginResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->LoginValidate(ctx, req, res);
}

grpc::Status CallerCheckedServer::Register(
    grpc::ServerContext* ctx, const pb_kavo_sock::RegisterReq* req,
    pb_kavo_sock::StandardResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->Register(ctx, req, res);
}

grpc::Status CallerCheckedServer::IsLoggedIn(
    grpc::ServerContext* ctx, const pb_kavo_sock::EmptyReq* req,
    pb_kavo_sock::IsLoggedInResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->IsLoggedIn(ctx, req, res);
}

grpc::Status CallerCheckedServer::GetConnectionDetails(
    grpc::ServerContext* ctx, const pb_kavo_sock::EmptyReq* req,
    pb_kavo_sock::ConnectionDetailsResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->GetConnectionDetails(ctx, req, res);
}

grpc::Status CallerCheckedServer::Connect(grpc::ServerContext* ctx,
                                          const pb_kavo_sock::EmptyReq* req,
                                          pb_kavo_sock::StandardResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->Connect(ctx, req, res);
}

grpc::Status CallerCheckedServer::Disconnect(
    grpc::ServerContext* ctx, const pb_kavo_sock::EmptyReq* req,
    pb_kavo_sock::StandardResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->Disconnect(ctx, req, res);
}

grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse>*
CallerCheckedServer::SockUpdates(grpc::CallbackServerContext* ctx,
                                 const pb_kavo_sock::EmptyReq* req) {
  if (grpc::Status st = Admit(ctx); !st.ok()) {
    return new RefusedWriteReactor(st);
  }
  return inner_->SockUpdates(ctx, req);
}

grpc::Status CallerCheckedServer::ConnectionUpdate(
    grpc::ServerContext* ctx, const pb_kavo_sock::ConnectionStatus* req,
    pb_kavo_sock::EmptyResponse* res) {
  if (grpc::Status st = Admit(ctx); !st.ok()) return st;
  return inner_->ConnectionUpdate(ctx, req, res);
}

}  // namespace kavo::rpc

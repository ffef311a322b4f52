// The connection methods: Connect, Disconnect, GetConnectionDetails and
// ConnectionUpdate.
#include "logger/log.h"
#include "rpc/kavo_server.h"

namespace kavo::rpc {

grpc::Status KavoServer::Connect(grpc::ServerContext*,
                                 const pb_kavo_sock::EmptyReq*,
                                 pb_kavo_sock::StandardResponse* res) {
  log::Print("rpc::Connect called\n");
  // The exchange and the start of the tunnel program both run on this
  // call's task, so that either failure reaches the UI in the reply; the
  // "connected" event follows from the program's watcher. A program that
  // runs already is stopped only after the new profile was fetched and
  // checked, so a failed exchange leaves the running tunnel as it was.
  absl::Status status = svc_->GetConnectProfile();
  if (status.ok()) status = svc_->ConnectOVPN();
  if (!status.ok()) {
    res->set_success(false);
    res->set_msg("Connection failed to establish");
    res->add_errors(std::string(status.message()));
    return grpc::Status::OK;
  }
  res->set_success(true);
  res->set_msg("Connection Initiated");
  return grpc::Status::OK;
}

grpc::Status KavoServer::Disconnect(grpc::ServerContext*,
                                    const pb_kavo_sock::EmptyReq*,
                                    pb_kavo_sock::StandardResponse* res) {
  log::Print("Disconnect called\n");
  // Returns at once: the stop runs on the service's own task, and its
  // outcome reaches the UI as a status event.
  svc_->DisconnectOVPN();
  res->set_success(true);
  res->set_msg("Disconnection Initiated");
  return grpc::Status::OK;
}

grpc::Status KavoServer::GetConnectionDetails(
    grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
    pb_kavo_sock::ConnectionDetailsResponse* res) {
  log::Print("rpc::GetConnectionDetails called\n");
  models::ConnectionDetails details = svc_->GetConnectionDetails();
  res->mutable_data_free_allowance()->set_total(
      details.DataFreeAllowance.Total);
  res->mutable_data_free_allowance()->set_used(details.DataFreeAllowance.Used);
  return grpc::Status::OK;
}

grpc::Status KavoServer::ConnectionUpdate(
    grpc::ServerContext*, const pb_kavo_sock::ConnectionStatus* req,
    pb_kavo_sock::EmptyResponse*) {
  log::Print("rpc::ConnectionUpdate()\n");
  if (req->connected()) svc_->OpenInBrowser(svc::kLandingPage);
  return grpc::Status::OK;
}

}  // namespace kavo::rpc

/*
 * Holds a demo connect profile as compile-time text and hands out a view of it, with no copying or
 * allocation.
 */
#include "tools/dev_api/demo_profile.h"

namespace kavo::dev_api {

std::string_view DemoProfile() {
  // Static, because the returned view only points at these characters and must stay valid after
  // the call.
  static constexpr std::string_view kProfile =
      R"(# Demo connect profile of kavo-dev-api. The certificate below is a
# placeholder, so a tunnel with this profile cannot be established.
client
dev tun
proto udp
remote vpn.example.net 1194 udp
nobind
resolv-retry infinite
persist-key
persist-tun
remote-cert-tls server
cipher AES-256-GCM
auth SHA256
verb 3
<ca>
-----BEGIN CERTIFICATE-----
a2F2by1kZXYtYXBpIGRlbW8gY2VydGlmaWNhdGUgYXV0aG9yaXR5OiBhIHBsYWNl
aG9sZGVyLCBub3QgYSBjZXJ0aWZpY2F0ZS4=
-----END CERTIFICATE-----
</ca>
)";
  return kProfile;
}

}  // namespace kavo::dev_api

#include "lookup/lookup.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace kavo::lookup {
namespace {

constexpr std::chrono::nanoseconds kMinWait = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::seconds(10);

#if defined(_WIN32)
constexpr const char* kOSName = "Windows";
#elif defined(__APPLE__)
constexpr const char* kOSName = "Darwin";
#elif defined(__linux__)
constexpr const char* kOSName = "Linux";
#else
constexpr const char* kOSName = "Unknown";
#endif

absl::Status StatusCodeError(long code) {
  return absl::InternalError(absl::StrFormat(
      "invalid status code %d received from the address lookup service; the "
      "service might be experiencing issues",
      code));
}

absl::Status UnreachableError() {
  return absl::UnavailableError(
      "the request to the address lookup service failed: it did not reach "
      "the service, most likely because of a networking error");
}

// libcurl's global state must be set up once before any handle is made, and
// its setup is not safe to race with itself on every build of libcurl.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

size_t AppendBody(char* data, size_t size, size_t nmemb, void* userdata) {
  // Taking less than offered makes libcurl end the transfer with an error.
  if (!AppendBodyChunk(static_cast<std::string*>(userdata),
                       std::string_view(data, size * nmemb))) {
    return 0;
  }
  return size * nmemb;
}

double UniformUnit() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  double r = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  // Some standard libraries can round up to exactly 1; the wait's upper
  // bound is exclusive.
  return r < 1.0 ? r : std::nextafter(1.0, 0.0);
}

// Prepares `h` for the lookup's GET. Every option that matters for safety is
// set explicitly rather than left to libcurl's defaults.
absl::Status Configure(CURL* h, const LookupOptions& opts,
                       const std::string& user_agent, std::string* body) {
  bool ok =
      curl_easy_setopt(h, CURLOPT_URL, opts.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      // Signals cannot be used for name-resolution timeouts in a
      // threaded process.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, body) == CURLE_OK;
  if (ok && !opts.ca_file.empty()) {
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str()) == CURLE_OK;
  }
  if (!ok) return absl::InternalError("cannot configure the lookup request");
  return absl::OkStatus();
}

}  // namespace

std::string UserAgent() {
  return absl::StrCat("kavo-lookup/1.0.0 libcurl/",
                      curl_version_info(CURLVERSION_NOW)->version, " ",
                      kOSName);
}

bool AppendBodyChunk(std::string* body, std::string_view chunk) {
  if (body->size() > kMaxBodyBytes ||
      chunk.size() > kMaxBodyBytes - body->size()) {
    return false;
  }
  body->append(chunk);
  return true;
}

absl::StatusOr<std::string> AddressFromResponse(long status, bool body_whole,
                                                std::string body) {
  if (!body_whole) return StatusCodeError(500);
  if (status != 200) return StatusCodeError(status);
  return body;
}

std::chrono::nanoseconds RetryWait(int failed_attempt, double r) {
  // Bounding the exponent keeps the product finite (no inf, and so no NaN
  // for r = 0); any bound this high is far past the cap.
  const double factor = std::ldexp(1.0, std::min(failed_attempt, 62));
  const double min_ns = static_cast<double>(kMinWait.count());
  const double wait_ns = min_ns + r * (min_ns * factor - min_ns);
  const double cap_ns = static_cast<double>(kMaxWait.count());
  return std::chrono::nanoseconds(
      static_cast<int64_t>(std::min(wait_ns, cap_ns)));
}

absl::StatusOr<std::string> PublicAddress(const LookupOptions& opts) {
  InitCurlOnce();
  CurlHandle h(curl_easy_init());
  if (h == nullptr) return UnreachableError();
  const std::string user_agent = UserAgent();
  std::string body;
  if (absl::Status s = Configure(h.get(), opts, user_agent, &body); !s.ok()) {
    return s;
  }

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    body.clear();
    const CURLcode rc = curl_easy_perform(h.get());
    long code = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) {
      // A status line arrived: this is the response, and it ends the
      // attempts whatever happened to its body.
      return AddressFromResponse(code, rc == CURLE_OK, std::move(body));
    }
    const std::chrono::nanoseconds wait = RetryWait(attempt, UniformUnit());
    if (opts.sleeper) {
      opts.sleeper(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  return UnreachableError();
}

}  // namespace kavo::lookup

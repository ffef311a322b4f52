// Cost of the client's side of one connect-profile exchange, without the
// remote call: key generation, reading the server's point, derivation and
// decryption of the profile. The server's work (its own derivation and the
// encryption) runs with the timer paused.
//
// Benchmarks:
//   BM_GenerateKeyPair          one fresh P-256 key pair
//   BM_ParseAndDerive           server point check + shared secret
//   BM_Decrypt/<bytes>          AES-256-GCM opening of a profile
//   BM_ClientExchange/<bytes>   all of the client's steps together

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "benchmark/benchmark.h"
#include "exchange/exchange.h"

namespace kavo::exchange {
namespace {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// AES-GCM with empty additional data: ciphertext || 16-byte tag.
std::string Seal(std::string_view plaintext, std::string_view nonce,
                 std::string_view key) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto u = [](std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce));
  EVP_EncryptUpdate(ctx.get(), o, &len, u(plaintext),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), o + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                      o + plaintext.size());
  return out;
}

// A server key pair that yields a 32-byte shared secret with `client`, and
// the shared secret. The server's X and Y are what the remote API sends.
struct Server {
  KeyPair pair;
  std::string key;
};

Server MakeServerFor(const KeyPair& client) {
  for (;;) {
    absl::StatusOr<KeyPair> pair = GenerateKeyPair();
    if (!pair.ok()) continue;
    absl::StatusOr<ServerPublicKey> client_point =
        ParseServerPublicKey(client.public_x(), client.public_y());
    absl::StatusOr<SecretBytes> key = DeriveSharedSecret(*pair, *client_point);
    if (key.ok() && key->size() == 32) {
      return Server{std::move(*pair), std::string(key->view())};
    }
  }
}

void BM_GenerateKeyPair(benchmark::State& state) {
  for (auto _ : state) {
    absl::StatusOr<KeyPair> pair = GenerateKeyPair();
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_GenerateKeyPair);

void BM_ParseAndDerive(benchmark::State& state) {
  absl::StatusOr<KeyPair> client = GenerateKeyPair();
  Server server = MakeServerFor(*client);
  for (auto _ : state) {
    absl::StatusOr<ServerPublicKey> p =
        ParseServerPublicKey(server.pair.public_x(), server.pair.public_y());
    absl::StatusOr<SecretBytes> key = DeriveSharedSecret(*client, *p);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ParseAndDerive);

void BM_Decrypt(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string key = RandomBytes(32);
  const std::string nonce = RandomBytes(12);
  const std::string sealed = Seal(RandomBytes(size), nonce, key);
  for (auto _ : state) {
    absl::StatusOr<SecretBytes> plain = Decrypt(sealed, nonce, key);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}
BENCHMARK(BM_Decrypt)->Arg(4 << 10)->Arg(64 << 10);

void BM_ClientExchange(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string profile = RandomBytes(size);
  for (auto _ : state) {
    // Client: a fresh pair, and the coordinates it would send.
    absl::StatusOr<KeyPair> client = GenerateKeyPair();
    std::string x = client->public_x();
    std::string y = client->public_y();
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);

    state.PauseTiming();  // the server's share of the exchange
    Server server = MakeServerFor(*client);
    const std::string nonce = RandomBytes(12);
    const std::string sealed = Seal(profile, nonce, server.key);
    state.ResumeTiming();

    // Client: read the reply and open the profile.
    absl::StatusOr<ServerPublicKey> p =
        ParseServerPublicKey(server.pair.public_x(), server.pair.public_y());
    absl::StatusOr<SecretBytes> key = DeriveSharedSecret(*client, *p);
    absl::StatusOr<SecretBytes> plain = Decrypt(sealed, nonce, key->view());
    if (!plain.ok()) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}
BENCHMARK(BM_ClientExchange)->Arg(4 << 10)->Arg(64 << 10);

}  // namespace
}  // namespace kavo::exchange

// Shadowsocks TCP chunk sealing and opening per cipher, beside OpenSSL's raw AEAD on the same
// payload size in the same run: OpenSSL's figure is the limit, and the ratio (ours / OpenSSL, as
// throughput) is the figure this benchmark reports.
//
// One chunk carries at most kMaxPayloadSize (16 KiB - 1) bytes, sealed as a length block and a
// payload block, each with its own tag: that framing is what separates us from the raw figure.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/shadowsocks/cipher.h"
#include "proto/shadowsocks/framing.h"

namespace ss = proto::shadowsocks;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPayload = ss::kMaxPayloadSize;
// Chunks opened per decoder before a new one (new salt, new subkey) starts: a long connection.
constexpr std::size_t kChunksPerStream = 512;

const char* const kCiphers[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                "chacha20-ietf-poly1305"};

const EVP_CIPHER* evpCipher(const std::string& name) {
  if (name == "aes-128-gcm") return EVP_aes_128_gcm();
  if (name == "aes-192-gcm") return EVP_aes_192_gcm();
  if (name == "aes-256-gcm") return EVP_aes_256_gcm();
  return EVP_chacha20_poly1305();
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

std::shared_ptr<const ss::Key> keyFor(const std::string& cipher) {
  auto key = ss::makeKey(cipher, "benchmark password");
  if (!key) std::abort();
  return *key;
}

void ssSeal(benchmark::State& state, std::string cipher) {
  auto key = keyFor(cipher);
  auto enc = ss::ChunkEncoder::make(*key, randomBytes(key->saltSize()));
  if (!enc) return state.SkipWithError("cannot make the encoder");
  Bytes plain = randomBytes(kPayload), out;
  out.reserve(kPayload + 1024);
  for (auto _ : state) {
    out.clear();
    if (!enc->encode(plain, out)) return state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// Short messages on `sessions` connections in turn, as a pool thread serves many small flows:
// every seal after the first may find the thread's cipher context keyed for another session.
void ssSealSmall(benchmark::State& state, std::string cipher, int sessions) {
  auto key = keyFor(cipher);
  std::vector<ss::ChunkEncoder> encs;
  for (int i = 0; i < sessions; ++i) {
    auto enc = ss::ChunkEncoder::make(*key, randomBytes(key->saltSize()));
    if (!enc) return state.SkipWithError("cannot make the encoder");
    encs.push_back(std::move(*enc));
  }
  Bytes plain = randomBytes(100), out;
  out.reserve(1024);
  std::size_t at = 0;
  for (auto _ : state) {
    out.clear();
    if (!encs[at].encode(plain, out)) return state.SkipWithError("seal failed");
    at = (at + 1) % encs.size();
    benchmark::DoNotOptimize(out.data());
  }
}

// A new connection's sealing side: subkey derivation and the cipher's set-up.
void ssSession(benchmark::State& state, std::string cipher) {
  auto key = keyFor(cipher);
  Bytes salt = randomBytes(key->saltSize()), out;
  for (auto _ : state) {
    auto enc = ss::ChunkEncoder::make(*key, salt);
    if (!enc) return state.SkipWithError("cannot make the encoder");
    out.clear();
    if (!enc->encode(salt, out)) return state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void ssOpen(benchmark::State& state, std::string cipher) {
  auto key = keyFor(cipher);
  Bytes salt = randomBytes(key->saltSize());
  auto enc = ss::ChunkEncoder::make(*key, salt);
  if (!enc) return state.SkipWithError("cannot make the encoder");
  Bytes plain = randomBytes(kPayload);
  Bytes wire;
  if (!enc->encode({}, wire)) return state.SkipWithError("seal failed");  // the salt
  const std::size_t saltSize = wire.size();
  for (std::size_t i = 0; i < kChunksPerStream; ++i) {
    if (!enc->encode(plain, wire)) return state.SkipWithError("seal failed");
  }
  const std::size_t chunkSize = (wire.size() - saltSize) / kChunksPerStream;
  Bytes out(kPayload);
  std::optional<ss::ChunkDecoder> dec;
  std::size_t at = wire.size();
  for (auto _ : state) {
    if (at == wire.size()) {
      dec.emplace(key);
      if (!dec->feed(std::span(wire).first(saltSize))) return state.SkipWithError("bad salt");
      at = saltSize;
    }
    if (!dec->feed(std::span(wire).subspan(at, chunkSize)))
      return state.SkipWithError("open failed");
    at += chunkSize;
    if (dec->take(out) != kPayload) return state.SkipWithError("short payload");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

struct EvpCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void advance(std::uint8_t* nonce) {
  for (int i = 0; i < 12 && ++nonce[i] == 0; ++i) {
  }
}

void rawSeal(benchmark::State& state, std::string cipher) {
  const EVP_CIPHER* c = evpCipher(cipher);
  Bytes key = randomBytes(static_cast<std::size_t>(EVP_CIPHER_get_key_length(c)));
  Bytes plain = randomBytes(kPayload), out(kPayload + 16);
  std::uint8_t nonce[12] = {}, tag[16];
  EvpCtx e;
  if (EVP_EncryptInit_ex(e.ctx, c, nullptr, key.data(), nullptr) != 1)
    return state.SkipWithError("init failed");
  for (auto _ : state) {
    int n = 0, fin = 0;
    if (EVP_EncryptInit_ex(e.ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(e.ctx, out.data(), &n, plain.data(), static_cast<int>(kPayload)) != 1 ||
        EVP_EncryptFinal_ex(e.ctx, out.data() + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1)
      return state.SkipWithError("seal failed");
    advance(nonce);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void rawOpen(benchmark::State& state, std::string cipher) {
  const EVP_CIPHER* c = evpCipher(cipher);
  Bytes key = randomBytes(static_cast<std::size_t>(EVP_CIPHER_get_key_length(c)));
  Bytes plain = randomBytes(kPayload), sealed(kPayload), out(kPayload + 16);
  std::uint8_t nonce[12] = {}, tag[16];
  EvpCtx e;
  int n = 0, fin = 0;
  if (EVP_EncryptInit_ex(e.ctx, c, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(e.ctx, sealed.data(), &n, plain.data(), static_cast<int>(kPayload)) != 1 ||
      EVP_EncryptFinal_ex(e.ctx, sealed.data() + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1)
    return state.SkipWithError("seal failed");
  EvpCtx d;
  if (EVP_DecryptInit_ex(d.ctx, c, nullptr, key.data(), nullptr) != 1)
    return state.SkipWithError("init failed");
  for (auto _ : state) {
    // The same message every time (same nonce): the work is the same as for a fresh one.
    if (EVP_DecryptInit_ex(d.ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(d.ctx, out.data(), &n, sealed.data(), static_cast<int>(kPayload)) != 1 ||
        EVP_CIPHER_CTX_ctrl(d.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(d.ctx, out.data() + n, &fin) != 1)
      return state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// The console output as usual, plus the CPU time per iteration of every benchmark by name, for the
// ratios printed at the end. CPU time, because wall time on a shared machine mostly measures the
// neighbours.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  for (const char* cipher : kCiphers) {
    std::string c = cipher;
    benchmark::RegisterBenchmark(("shadowsocks_seal/" + c).c_str(), ssSeal, c);
    benchmark::RegisterBenchmark(("openssl_seal/" + c).c_str(), rawSeal, c);
    benchmark::RegisterBenchmark(("shadowsocks_open/" + c).c_str(), ssOpen, c);
    benchmark::RegisterBenchmark(("openssl_open/" + c).c_str(), rawOpen, c);
    benchmark::RegisterBenchmark(("shadowsocks_seal_small/one_session/" + c).c_str(), ssSealSmall,
                                 c, 1);
    benchmark::RegisterBenchmark(("shadowsocks_seal_small/sessions_in_turn/" + c).c_str(),
                                 ssSealSmall, c, 64);
    benchmark::RegisterBenchmark(("shadowsocks_session/" + c).c_str(), ssSession, c);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nthroughput ratio, shadowsocks / openssl, %zu-byte chunks (1.00 = the raw limit)\n",
              kPayload);
  for (const char* cipher : kCiphers) {
    for (const char* op : {"seal", "open"}) {
      auto ours = reporter.times.find(std::string("shadowsocks_") + op + "/" + cipher);
      auto raw = reporter.times.find(std::string("openssl_") + op + "/" + cipher);
      if (ours == reporter.times.end() || raw == reporter.times.end() || ours->second <= 0)
        continue;
      std::printf("  %-24s %s  %.2f\n", cipher, op, raw->second / ours->second);
    }
  }
  return 0;
}

// A keyring lookup as every connecting device costs it: the vault is loaded
// each time, and with 64 paired devices an image decoded afresh means 64 key
// checks. With the image unchanged since it was last read, the lookup is one
// load and one comparison; a vault that changes between lookups shows what
// decoding costs.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "transport/secure/store.hpp"
#include "transport/testing/vault.hpp"

namespace {

using transport::secure::keys::Identity;
using transport::secure::keys::PublicKey;
using transport::secure::store::Keyring;
using transport::secure::store::PairedPeer;

struct Filled {
  std::shared_ptr<transport::testing::VaultState> vault = std::make_shared<transport::testing::VaultState>();
  std::unique_ptr<Keyring> keyring;
  std::vector<PublicKey> keys;

  Filled() {
    keyring = Keyring::open(transport::testing::MemoryVault::over(vault)).value();
    for (std::uint64_t i = 0; i < transport::secure::store::kMaxPeers; ++i) {
      keys.push_back(Identity::generate().public_key());
      (void)keyring->remember(PairedPeer{"Device " + std::to_string(i), keys.back(), i, 1000 + i});
    }
  }
};

void BM_KeyringPeerUnchangedVault(benchmark::State& state) {
  Filled f;
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = f.keyring->peer(f.keys[i++ % f.keys.size()]);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_KeyringPeerUnchangedVault)->Unit(benchmark::kMicrosecond);

// Another process changes the vault before every lookup.
void BM_KeyringPeerChangedVault(benchmark::State& state) {
  Filled f;
  const auto one = *f.vault->stored();
  (void)f.keyring->rename(f.keys[0], "Renamed");
  const auto other = *f.vault->stored();
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.vault->store(i % 2 == 0 ? one : other);
    state.ResumeTiming();
    auto found = f.keyring->peer(f.keys[i++ % f.keys.size()]);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_KeyringPeerChangedVault)->Unit(benchmark::kMicrosecond);

}  // namespace

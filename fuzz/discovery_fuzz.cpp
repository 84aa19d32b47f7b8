// Hostile bytes against every discovery decoder: the host's readers of device
// answers and invitation answers, and the device-side readers of what the
// host sends. Whatever decodes must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/device_discovery.hpp"
#include "transport/discovery.hpp"
#include "transport/testing/discovery_device.hpp"

namespace {

namespace dd = transport::device_discovery;
namespace d = transport::discovery;
namespace t = transport::testing;

void expect_same(const base::Bytes& encoded, base::ByteSpan input) {
  if (!std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteSpan in(data, size);

  if (auto a = dd::decode_device_reply(in)) {
    if (a->device_name.empty() || (a->battery && *a->battery > 100)) std::abort();
    expect_same(t::encode_device_reply(*a), in);
  }

  // An invitation answer is checked against the invitation it answers; take
  // the ids from the bytes themselves so matching answers are reached.
  base::ByteReader r(in);
  r.skip(6);
  dd::Invite invite{"Mac", r.u64().value_or(0), 1, r.u32().value_or(0), 47800, 0};
  if (auto answer = dd::read_invite_answer(in, invite)) {
    if (size != 19) std::abort();
    expect_same(t::encode_invite_answer(invite.device_id, invite.invite_number, answer->busy ? 2 : 1), in);
  }

  if (auto reply = t::decode_reply(in)) {
    auto encoded = d::encode_reply(*reply);
    if (!encoded) std::abort();
    expect_same(*encoded, in);
  }
  if (auto details = t::decode_details(in)) {
    d::HostDetails host;
    if (!details->language.empty()) host.language = d::HostLanguage::parse(details->language);
    if (details->os_byte != 0) host.os = static_cast<d::OperatingSystem>(details->os_byte - 1);
    expect_same(d::encode_details(details->host_id, host), in);
  }
  if (auto query = t::decode_device_query(in)) {
    auto encoded = dd::encode_device_query(query->host_name, query->host_id);
    if (!encoded) std::abort();
    expect_same(*encoded, in);
  }
  if (auto inv = t::decode_invite(in)) {
    auto encoded = dd::encode_invite(*inv);
    if (!encoded) std::abort();
    expect_same(*encoded, in);
  }
  return 0;
}

/*
 * Runs MacDnsSd against a function table backed by scripted references instead of the system
 * responder. A test fills in scripts, opening a reference runs the matching one, and the events it
 * queues are delivered when turn() polls the socket and processes it. The table's functions reach
 * the running test's scripts through g_fake, which the fixture sets and clears. The fixture also
 * checks after each test that no reference is still open.
 */
#include "dns_sd/macos.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <string>

namespace dns_sd::macos {
namespace {

// A scripted system service. Each reference owns a socketpair: posting an
// event writes a byte, which makes the reference readable; processing reads
// the byte and fires the event, as the real library fires its callbacks.
struct FakeRef {
  // The code under test polls and the fake reads fds[0]; post() writes to fds[1].
  int fds[2] = {-1, -1};
  std::string name;  // what was asked: instance, type, service or host name
  DNSServiceRegisterReply on_register = nullptr;
  DNSServiceBrowseReply on_browse = nullptr;
  DNSServiceResolveReply on_resolve = nullptr;
  DNSServiceQueryRecordReply on_query = nullptr;
  void* context = nullptr;
  // Holds one event per unread byte in the socket, so the socket stays readable until the queue is
  // drained.
  std::deque<std::function<void(FakeRef&)>> events;
  base::Bytes txt;
  std::uint16_t port_network_order = 0;

  // The handle is this object's own address in disguise; the table functions cast it back.
  DNSServiceRef handle() { return reinterpret_cast<DNSServiceRef>(this); }
  void post(std::function<void(FakeRef&)> event) {
    events.push_back(std::move(event));
    const char b = 1;
    ASSERT_EQ(::write(fds[1], &b, 1), 1);
  }
  void browse_add(const char* service) {
    // Only the pointer is captured, so the name must outlive the event, as a string literal does.
    post([service](FakeRef& r) {
      r.on_browse(r.handle(), kDNSServiceFlagsAdd, 1, 0, service, "_sw-device._udp.", "local.", r.context);
    });
  }
  void resolved(std::string host, std::uint16_t port, base::Bytes txt) {
    // Captured by value, because the event fires after the script that queued it has returned.
    post([host, port, txt](FakeRef& r) {
      r.on_resolve(r.handle(), 0, 1, 0, "full", host.c_str(), htons(port),
                   static_cast<std::uint16_t>(txt.size()), txt.data(), r.context);
    });
  }
  void address(std::uint32_t ip) {
    post([ip](FakeRef& r) {
      // The reverse of what address_reply does: 0x7F000001 is split into 127, 0, 0, 1.
      const std::uint8_t rdata[4] = {std::uint8_t(ip >> 24), std::uint8_t(ip >> 16), std::uint8_t(ip >> 8),
                                     std::uint8_t(ip)};
      r.on_query(r.handle(), kDNSServiceFlagsAdd, 1, 0, "host", kDNSServiceType_A, kDNSServiceClass_IN, 4,
                 rdata, 120, r.context);
    });
  }
};

// By default, registering and browsing succeed but queue nothing, which plays a responder that
// never answers.
struct FakeService {
  // Scripts: given the new reference, queue its events and answer a code.
  std::function<DNSServiceErrorType(FakeRef&)> registered = [](FakeRef&) { return 0; };
  std::function<DNSServiceErrorType(FakeRef&)> browsed = [](FakeRef&) { return 0; };
  // Keyed by instance name, and the queries below by host name exactly as resolved, trailing dot
  // included. A name without a script is refused when its reference is opened.
  std::map<std::string, std::function<DNSServiceErrorType(FakeRef&)>> resolves;
  std::map<std::string, std::function<DNSServiceErrorType(FakeRef&)>> queries;
  // References open right now; a test that ends with this above zero has leaked one.
  int live = 0;
  int made = 0;
};
// The table holds plain function pointers, so its lambdas cannot capture and need a global to find
// the fake.
FakeService* g_fake = nullptr;

DNSServiceErrorType open_ref(DNSServiceRef* out, FakeRef* ref,
                             const std::function<DNSServiceErrorType(FakeRef&)>& script) {
  // The sockets must exist before the script runs, since post() writes to them at once.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ref->fds), 0);
  ++g_fake->live;
  ++g_fake->made;
  const DNSServiceErrorType code = script ? script(*ref) : kDNSServiceErr_NoSuchName;
  // A refused open undoes everything and leaves *out alone, so the caller's reference stays null
  // and there is nothing to deallocate.
  if (code != 0) {
    ::close(ref->fds[0]);
    ::close(ref->fds[1]);
    --g_fake->live;
    delete ref;
    return code;
  }
  *out = ref->handle();
  return 0;
}

// The entries follow the field order of DnsSdApi: register, browse, resolve, query, socket,
// process, deallocate.
const DnsSdApi kFakeApi{
    [](DNSServiceRef* out, DNSServiceFlags, std::uint32_t, const char* name, const char*, const char*,
       const char*, std::uint16_t port, std::uint16_t txt_len, const void* txt, DNSServiceRegisterReply cb,
       void* ctx) {
      auto* ref = new FakeRef;
      ref->name = name;
      ref->on_register = cb;
      ref->context = ctx;
      ref->port_network_order = port;
      const auto* t = static_cast<const std::uint8_t*>(txt);
      // Copied, so a test can look at the record after the caller's buffer is gone. An empty
      // record arrives as a null pointer and leaves txt empty.
      if (t != nullptr) ref->txt.assign(t, t + txt_len);
      return open_ref(out, ref, g_fake->registered);
    },
    [](DNSServiceRef* out, DNSServiceFlags, std::uint32_t, const char* type, const char*, DNSServiceBrowseReply cb,
       void* ctx) {
      auto* ref = new FakeRef;
      ref->name = type;
      ref->on_browse = cb;
      ref->context = ctx;
      return open_ref(out, ref, g_fake->browsed);
    },
    [](DNSServiceRef* out, DNSServiceFlags, std::uint32_t, const char* name, const char*, const char*,
       DNSServiceResolveReply cb, void* ctx) {
      auto* ref = new FakeRef;
      ref->name = name;
      ref->on_resolve = cb;
      ref->context = ctx;
      auto it = g_fake->resolves.find(name);
      // A null script makes open_ref answer with a no-such-name error.
      return open_ref(out, ref, it == g_fake->resolves.end() ? nullptr : it->second);
    },
    [](DNSServiceRef* out, DNSServiceFlags, std::uint32_t, const char* host, std::uint16_t, std::uint16_t,
       DNSServiceQueryRecordReply cb, void* ctx) {
      auto* ref = new FakeRef;
      ref->name = host;
      ref->on_query = cb;
      ref->context = ctx;
      auto it = g_fake->queries.find(host);
      return open_ref(out, ref, it == g_fake->queries.end() ? nullptr : it->second);
    },
    [](DNSServiceRef r) { return reinterpret_cast<FakeRef*>(r)->fds[0]; },
    [](DNSServiceRef r) -> DNSServiceErrorType {
      auto* ref = reinterpret_cast<FakeRef*>(r);
      char b;
      // One byte is consumed per event, so a reference with three events queued needs three turns.
      if (::read(ref->fds[0], &b, 1) != 1 || ref->events.empty()) return kDNSServiceErr_Unknown;
      // Taken off the queue before it runs, so the callback sees the queue without the event being
      // delivered.
      auto event = std::move(ref->events.front());
      ref->events.pop_front();
      event(*ref);
      return 0;
    },
    [](DNSServiceRef r) {
      auto* ref = reinterpret_cast<FakeRef*>(r);
      ::close(ref->fds[0]);
      ::close(ref->fds[1]);
      --g_fake->live;
      delete ref;
    },
};

class MacDnsSdTest : public ::testing::Test {
 protected:
  void SetUp() override { g_fake = &fake; }
  void TearDown() override {
    // Locals of the test body, registrations among them, are already destroyed here, so anything
    // still live was leaked.
    EXPECT_EQ(fake.live, 0) << "every reference is released";
    g_fake = nullptr;
  }
  FakeService fake;
  // A wait of 100 ms replaces the 5 s default, which keeps the test without an answer short.
  MacDnsSd dns{kFakeApi, std::chrono::milliseconds(100)};
};

Advertisement test_ad() { return Advertisement::host(0x1234, "Test Mac", Advertisement::kMacos, 47802); }

TEST_F(MacDnsSdTest, AdvertiseConfirmedWithItsRecord) {
  base::Bytes sent;
  std::uint16_t port = 0;
  // Capturing locals by reference works because the script runs inside the advertise() call below.
  fake.registered = [&](FakeRef& r) {
    sent = r.txt;
    port = ntohs(r.port_network_order);
    // Queued before the reference is handed out, so the first turn finds it readable and the wait
    // ends early.
    r.post([](FakeRef& r) { r.on_register(r.handle(), 0, 0, "Test Mac", "_sidewell._udp.", "local.", r.context); });
    return 0;
  };
  auto reg = dns.advertise(test_ad());
  ASSERT_TRUE(reg.ok()) << reg.error().text;
  EXPECT_TRUE((*reg)->confirmed());
  EXPECT_EQ(port, 47802);
  EXPECT_EQ(sent, encode_txt(test_ad().txt).value());
  EXPECT_EQ(fake.live, 1);  // the registration holds its reference until dropped
}

// The default script accepts the request and stays silent, so advertise() waits its full 100 ms
// and still returns a registration.
TEST_F(MacDnsSdTest, AdvertiseWithoutAnAnswerIsNotConfirmed) {
  auto reg = dns.advertise(test_ad());
  ASSERT_TRUE(reg.ok());
  EXPECT_FALSE((*reg)->confirmed());
}

// Covers the four places where advertising can fail: the name check, encoding the TXT record, the
// register call and the responder's answer.
TEST_F(MacDnsSdTest, AdvertiseFailures) {
  struct Case {
    const char* what;
    std::function<void(Advertisement&)> change;
    DNSServiceErrorType register_code;
    // Zero means that no reply is queued.
    DNSServiceErrorType answer_code;
    DnsSdError::Kind kind;
    std::string text;
  };
  // The long entry is one byte over the limit: "big=" takes 4 bytes and the value 252, which makes
  // 256.
  const Case cases[] = {
      {"NUL in the instance", [](Advertisement& a) { a.instance.push_back('\0'); }, 0, 0,
       DnsSdError::Kind::kInvalidInput, "a NUL in a name"},
      {"long TXT entry", [](Advertisement& a) { a.txt.emplace_back("big", std::string(252, 'x')); }, 0, 0,
       DnsSdError::Kind::kInvalidInput, "the TXT entry big is longer than 255 bytes"},
      {"register refused", [](Advertisement&) {}, -65540, 0, DnsSdError::Kind::kOther,
       "DNSServiceRegister refused Test Mac._sidewell._udp.local (DNS-SD error -65540)"},
      {"responder refuses", [](Advertisement&) {}, 0, -65548, DnsSdError::Kind::kOther,
       "the responder refused Test Mac._sidewell._udp.local (DNS-SD error -65548)"},
  };
  for (const auto& c : cases) {
    Advertisement ad = test_ad();
    c.change(ad);
    fake.registered = [&](FakeRef& r) {
      // The code is copied into the event, which runs only after this script has returned.
      if (c.answer_code != 0) {
        const DNSServiceErrorType code = c.answer_code;
        r.post([code](FakeRef& r) { r.on_register(r.handle(), 0, code, "", "", "", r.context); });
      }
      return c.register_code;
    };
    auto reg = dns.advertise(ad);
    ASSERT_FALSE(reg.ok()) << c.what;
    EXPECT_EQ(reg.error().kind, c.kind) << c.what;
    EXPECT_EQ(reg.error().text, c.text) << c.what;
    // Checked per case, so a leak is pinned to the failure that caused it. The refusing responder
    // matters most here, as its reference was already open.
    EXPECT_EQ(fake.live, 0) << c.what;
  }
}

// A TXT entry is a length byte followed by the text: "model=x" becomes 7 and then its 7
// characters. The size must fit in one byte.
base::Bytes txt_of(const std::string& entry) {
  base::Bytes b{static_cast<std::uint8_t>(entry.size())};
  b.insert(b.end(), entry.begin(), entry.end());
  return b;
}

// The second "pad" is dropped by name, so three resolves start. The pad yields two addresses after
// its repeat is dropped, the phone's only address is already listed, and "slow" never gets past
// resolving, which leaves two results. Nothing ends a browse early, so this takes the full 200 ms.
TEST_F(MacDnsSdTest, BrowseResolvesAndDeduplicates) {
  fake.browsed = [](FakeRef& r) {
    r.browse_add("pad");
    r.browse_add("pad");  // seen again on another interface
    r.browse_add("phone");
    r.browse_add("slow");
    return 0;
  };
  fake.resolves["pad"] = [](FakeRef& r) {
    r.resolved("pad.local.", 47803, txt_of("model=x"));
    return 0;
  };
  fake.resolves["phone"] = [](FakeRef& r) {
    r.resolved("phone.local.", 47803, {});
    return 0;
  };
  fake.resolves["slow"] = [](FakeRef&) { return 0; };  // never answers
  fake.queries["pad.local."] = [](FakeRef& r) {
    r.address(0x7F000001);
    r.address(0x7F000002);
    r.address(0x7F000001);
    return 0;
  };
  fake.queries["phone.local."] = [](FakeRef& r) {
    r.address(0x7F000001);  // same address and port as the pad: listed once
    return 0;
  };
  auto found = dns.browse("_sw-device._udp", std::chrono::milliseconds(200));
  ASSERT_TRUE(found.ok()) << found.error().text;
  // The order is fixed: the pad was announced first, so its operation is read out first and its
  // name wins the shared address.
  const std::vector<FoundService> want = {
      {"pad", {{"model", "x"}}, {0x7F000001, 47803}},
      {"pad", {{"model", "x"}}, {0x7F000002, 47803}},
  };
  EXPECT_EQ(*found, want);
}

// A resolve still pending at the deadline is no failure; the browse succeeds with an empty list.
TEST_F(MacDnsSdTest, BrowseWithNothingResolvedIsEmpty) {
  fake.browsed = [](FakeRef& r) {
    r.browse_add("slow");
    return 0;
  };
  fake.resolves["slow"] = [](FakeRef&) { return 0; };
  auto found = dns.browse("_sw-device._udp", std::chrono::milliseconds(50));
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST_F(MacDnsSdTest, BrowseFailures) {
  // Refused while opening, so no reference is ever handed out.
  fake.browsed = [](FakeRef&) { return -65537; };
  auto refused = dns.browse("_sw-device._udp", std::chrono::milliseconds(50));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "DNSServiceBrowse refused _sw-device._udp (DNS-SD error -65537)");

  fake.browsed = [](FakeRef& r) {
    // The null strings are acceptable because browse_reply tests the error code before it looks at
    // the name.
    r.post([](FakeRef& r) { r.on_browse(r.handle(), 0, 0, -65563, nullptr, nullptr, nullptr, r.context); });
    return 0;
  };
  // Here the browse starts and the error arrives through the callback, so the call returns after
  // that turn without using up its 500 ms.
  auto failed = dns.browse("_sw-device._udp", std::chrono::milliseconds(500));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "the browse for refused _sw-device._udp (DNS-SD error -65563)");

  // The explicit length keeps the NUL inside the view; without it the text would end at "_a". The
  // name is rejected before a reference is opened, so the script above plays no part.
  auto nul = dns.browse(std::string_view("_a\0b", 4), std::chrono::milliseconds(50));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text, "a NUL in a name");
}

}  // namespace
}  // namespace dns_sd::macos

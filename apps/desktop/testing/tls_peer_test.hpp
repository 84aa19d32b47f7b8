#pragma once
// A test fixture with the HTTPS peer running under the shared test CA, and
// client options that trust it. Header only: the kit itself does not link
// the test framework.

#include <gtest/gtest.h>

#include <optional>

#include "account/testing/http_peer.hpp"
#include "desktop/platform/mac_http.hpp"

namespace desktop::testing {

class TlsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = ::account::testing::TestCa::shared();
    ASSERT_NE(ca_, nullptr) << "openssl could not make the test CA";
    auto peer = ::account::testing::HttpPeer::start_tls(*ca_);
    ASSERT_TRUE(peer);
    peer_.emplace(std::move(*peer));
  }

  // Trusting the test CA; with `routed`, every address (the analytics hosts
  // too) goes to the peer.
  platform::mac_http::MacHttp::Options client_options(bool routed = false) const {
    platform::mac_http::MacHttp::Options o;
    o.ca_file = ca_->ca_file;
    if (routed) o.connect_to = {"::127.0.0.1:" + std::to_string(peer_->port())};
    return o;
  }

  const ::account::testing::TestCa* ca_ = nullptr;
  std::optional<::account::testing::HttpPeer> peer_;
};

}  // namespace desktop::testing

#pragma once

#include <memory>
#include <string>
#include <vector>

namespace torvik::net::testing {

// A certificate with its private key, both PEM.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate authority made at run time (P-256 keys, SHA-256 signatures), for tests that
// need TLS: trust `cert_pem()` in the client, give an issued certificate to the server.
class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "torvik test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for the given names and IP addresses (its subject alternative
  // names), signed by this CA, valid from an hour ago for a day.
  TestCert Issue(const std::vector<std::string>& dns_names = {"localhost"},
                 const std::vector<std::string>& ips = {"127.0.0.1", "::1"}) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace torvik::net::testing

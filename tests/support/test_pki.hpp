#pragma once

// A throw-away certificate authority and a server certificate it signs, made with OpenSSL for tests that need
// TLS servers on loopback. Nothing is read from or written to the system's trust store.

#include <filesystem>
#include <string>
#include <vector>

namespace pontra::test {

struct TestPki {
  std::string ca_pem;    // the authority's certificate: the trust anchor a client is given
  std::string cert_pem;  // the server's certificate, signed by the authority
  std::string key_pem;   // the server's private key

  // A new authority and a server certificate whose subjectAltName holds the given addresses and names.
  // Throws std::runtime_error when OpenSSL fails.
  static TestPki create(const std::vector<std::string>& ip_names, const std::vector<std::string>& dns_names);

  // Writes cert.pem and key.pem into `dir` (key 0600) and returns their paths.
  std::pair<std::filesystem::path, std::filesystem::path> write(const std::filesystem::path& dir) const;
};

}  // namespace pontra::test

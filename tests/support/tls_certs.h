// Certificates made at test time: a fresh CA and a server certificate for
// 127.0.0.1 and localhost (or other names) signed by it (EC P-256, SHA-256), written as PEM
// files into a folder. Failures throw std::runtime_error.
#pragma once

#include <string>

namespace bam::testing {

// The names the server certificate is made for, as an X.509 subject_alt_name.
struct ServerNames {
  std::string alt_names = "IP:127.0.0.1,DNS:localhost";
};

class TestCertificates {
 public:
  // Writes the files into a new temporary folder that the destructor removes.
  explicit TestCertificates(ServerNames names = {});
  // Writes the files into `dir` (created when missing), which is kept.
  explicit TestCertificates(std::string dir);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& dir() const { return dir_; }
  // The CA certificate: what a client must trust (SSL_CERT_FILE).
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  // The server's certificate and its private key.
  std::string cert_file() const { return dir_ + "/server.pem"; }
  std::string key_file() const { return dir_ + "/server-key.pem"; }

 private:
  void Generate();

  std::string dir_;
  bool owned_;
  std::string alt_names_ = ServerNames{}.alt_names;
};

}  // namespace bam::testing

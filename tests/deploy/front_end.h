// A TLS front end for the deployment tests: a private certificate authority
// made with the openssl tool, and the real nginx started from the site file
// in deploy/nginx/ on free ports, in a folder of its own.
//
// Use each object from one test thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vorn::test {

// A folder for one test's certificates and nginx, removed on destruction.
// When the tests run as root it belongs to the unprivileged account nginx
// then runs as.
class DeployDir {
 public:
  DeployDir();
  ~DeployDir();
  DeployDir(const DeployDir&) = delete;
  DeployDir& operator=(const DeployDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Hands every file under the folder to the account nginx runs as.
  void hand_over() const;

 private:
  std::string path_;
};

// Runs `argv` and waits; returns the exit status, with standard output and
// error in `output`.
int RunTool(const std::vector<std::string>& argv, std::string* output);

// Two certificate authorities, "trusted" and "other", and a server
// certificate for the name "localhost" only (no IP address), signed by the
// trusted one. Files: ca.pem, other-ca.pem, server.pem, server.key.
// ok() is false (and error() tells why) when the openssl tool failed.
class TestPki {
 public:
  explicit TestPki(const DeployDir& dir);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string other_ca() const { return dir_ + "/other-ca.pem"; }
  std::string certificate() const { return dir_ + "/server.pem"; }
  std::string key() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
  std::string error_;
};

// nginx with deploy/nginx/vorn.conf, its "EDIT" values replaced: TLS on
// 127.0.0.1:https_port(), the redirect on 127.0.0.1:http_port(), the given
// coordinators as the upstream servers. Stopped on destruction.
class NginxFrontEnd {
 public:
  NginxFrontEnd(const DeployDir& dir, const TestPki& pki,
                const std::vector<int>& coordinator_ports);
  ~NginxFrontEnd();
  NginxFrontEnd(const NginxFrontEnd&) = delete;
  NginxFrontEnd& operator=(const NginxFrontEnd&) = delete;

  // False when the site file did not have the expected shape, or nginx did
  // not start; error() then tells why.
  bool ok() const { return error_.empty(); }
  std::string error() const;
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  std::string url() const { return "https://localhost:" + std::to_string(https_port_); }

 private:
  bool write_config(const std::vector<int>& coordinator_ports);
  bool start();

  std::string dir_;
  std::string ca_, certificate_, key_;
  int https_port_ = 0;
  int http_port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// One HTTPS (or HTTP) request with libcurl, verifying the server against
// `ca_file` and following no redirect, over IPv4 from the local address
// `source` when it is given. Header names in lower case.
struct FetchResult {
  long status = 0;  // 0: the transfer failed; body holds the reason
  std::string body;
  std::map<std::string, std::string> headers;
};
FetchResult Fetch(const std::string& method, const std::string& url, const std::string& ca_file,
                  const std::string& body = {}, const std::vector<std::string>& header_lines = {},
                  const std::string& source = {});

}  // namespace vorn::test

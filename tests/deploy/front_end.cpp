/*
 * Sets up a local HTTPS deployment for tests: throwaway certificates from the openssl tool, a real
 * nginx running an adapted copy of the site file, and a libcurl client to talk to it. A DeployDir
 * comes first, since TestPki and NginxFrontEnd write below its path, and it has to outlive the
 * nginx process that uses the folder. The front end takes the certificate paths from TestPki,
 * rewrites the configuration, hands the files over and then forks nginx. Both classes record a
 * failed step as text in error_, where empty means success. Fetch shares no state with them and
 * just needs a URL and a CA file.
 */
#include "front_end.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "harness/test_support.h"

namespace vorn::test {

namespace {

namespace fs = std::filesystem;

// Started by root, nginx would keep root for its master process; the tests
// run it as this unprivileged account instead.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// A file that cannot be opened reads as empty text, so error() works even before nginx has written
// a log.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The directive of a configuration line, without its comment.
std::string Directive(const std::string& line) {
  // Without a '#', find gives npos and substr keeps the whole line. "  listen 80;  # EDIT" becomes
  // "listen 80;".
  return Trim(line.substr(0, line.find('#')));
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text. This matters for the "N/" placeholder: a
  // temporary folder whose random name ends in N puts "N/" into the replacement itself, and
  // searching that again would never end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

DeployDir::DeployDir() {
  // mkdtemp writes the random name into this array, so it cannot be a string literal. On failure
  // path_ stays empty, and the destructor then removes nothing.
  char tmpl[] = "/tmp/vorn-deploy-test-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  path_ = made != nullptr ? made : "";
}

DeployDir::~DeployDir() {
  if (!path_.empty()) fs::remove_all(path_);
}

void DeployDir::hand_over() const {
  // Without root, nginx runs as the user who made the files, and nothing has to change hands.
  if (::geteuid() != 0) return;
  // Ownership errors show up as nginx failing to start, with its reason.
  (void)::chown(path_.c_str(), kNobody, kNoGroup);
  // The iterator visits the contents but not the folder itself, hence the separate call above.
  // Files written after this still belong to root, so the call has to follow the last write.
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    (void)::chown(entry.path().c_str(), kNobody, kNoGroup);
  }
}

// Output is appended to what `output` already holds. The result is -1 both when no shell could be
// started and when the command ended by a signal.
int RunTool(const std::vector<std::string>& argv, std::string* output) {
  std::string cmd;
  for (const std::string& a : argv) {
    // Single quotes; the arguments here are paths and options of our own.
    cmd += "'" + a + "' ";
  }
  cmd += "2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestPki::TestPki(const DeployDir& dir) : dir_(dir.path()) {
  auto run = [this](const std::vector<std::string>& argv) {
    // After the first failure the remaining steps are skipped, so error_ keeps the cause and not
    // its consequences.
    if (!error_.empty()) return;
    std::string out;
    if (RunTool(argv, &out) != 0) error_ = argv[1] + " failed: " + out;
  };
  // Makes a self-signed authority. "-nodes" leaves the key without a passphrase, so openssl does
  // not stop to ask for one.
  auto make_ca = [&](const std::string& name, const std::string& cn) {
    run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir_ + "/" + name + ".key",
         "-out",
         dir_ + "/" + name + ".pem",
         "-days",
         "2",
         "-subj",
         "/CN=" + cn,
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
  };
  make_ca("ca", "VORN test CA");
  make_ca("other-ca", "Another CA");
  // This makes only the key and a signing request; the name that clients check is added from
  // server.ext when the request is signed.
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", key(), "-out", dir_ + "/server.csr", "-subj", "/CN=localhost"});
  if (error_.empty() &&
      !WriteFile(dir_ + "/server.ext",
                 "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                 "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")) {
    error_ = "cannot write server.ext";
  }
  run({"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", ca(), "-CAkey",
       dir_ + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir_ + "/server.ext", "-out",
       certificate()});
}

NginxFrontEnd::NginxFrontEnd(const DeployDir& dir, const TestPki& pki,
                             const std::vector<int>& coordinator_ports)
    : dir_(dir.path()), ca_(pki.ca()), certificate_(pki.certificate()), key_(pki.key()) {
  // Creates both levels at once; nginx makes the folders below tmp itself, but not their parent.
  fs::create_directories(dir_ + "/nginx/tmp");
  // A port taken between FreePort() and nginx's bind makes nginx exit; try
  // others then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Clears the reason of a failed attempt, as ok() would otherwise stay false after a later
    // success.
    error_.clear();
    https_port_ = FreePort();
    http_port_ = FreePort();
    // A site file of the wrong shape is not retried, since other ports would not change it.
    if (!write_config(coordinator_ports)) return;
    dir.hand_over();
    if (start()) return;
  }
}

NginxFrontEnd::~NginxFrontEnd() {
  // pid_ is -1 when nginx never started or was already reaped. Passing -1 to kill would signal
  // every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // fast shutdown of the master and its workers
  if (PollUntil([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                std::chrono::seconds(5), std::chrono::milliseconds(50))) {
    return;
  }
  ::kill(-pid_, SIGKILL);  // its own process group
  ::waitpid(pid_, nullptr, 0);
}

// The text is never empty, even after success, so ok() is the way to test for failure.
std::string NginxFrontEnd::error() const {
  return error_ + "\n--- nginx error log:\n" + Slurp(dir_ + "/nginx/error.log");
}

// Copies the site file line by line: upstream servers are expanded, known directives are swapped
// through the table, and the rest passes unchanged. An unreadable site file reads as empty and
// fails the count of directives below.
bool NginxFrontEnd::write_config(const std::vector<int>& coordinator_ports) {
  const std::string n = dir_ + "/nginx";
  const std::string site = Slurp(VORN_NGINX_SITE);
  // Each "EDIT" line of the site file and what the test puts in its place
  // ("" drops it); each must occur exactly once.
  std::map<std::string, std::string> edits = {
      {"listen 80;", "listen 127.0.0.1:" + std::to_string(http_port_) + ";"},
      {"listen [::]:80;", ""},
      {"listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(https_port_) + " ssl http2;"},
      {"listen [::]:443 ssl http2;", ""},
      {"ssl_certificate /etc/ssl/vorn/fullchain.pem;", "ssl_certificate " + certificate_ + ";"},
      {"ssl_certificate_key /etc/ssl/vorn/privkey.pem;", "ssl_certificate_key " + key_ + ";"},
      {"access_log /var/log/nginx/vorn.access.log vorn_access;",
       "access_log " + n + "/access.log vorn_access;"},
      {"error_log /var/log/nginx/vorn.error.log;", "error_log " + n + "/error.log info;"},
  };
  const std::string example_upstream = "10.0.0.11:8080";
  std::map<std::string, int> seen;
  std::string out;
  bool upstream_written = false;
  std::istringstream in(site);
  for (std::string line; std::getline(in, line);) {
    const std::string d = Directive(line);
    if (d.rfind("server 10.0.0.", 0) == 0) {
      // The example coordinators: one line per real one, same parameters.
      if (upstream_written) continue;
      upstream_written = true;
      size_t at = line.find(example_upstream);
      if (at == std::string::npos) {
        error_ = "the first upstream server is no longer " + example_upstream;
        return false;
      }
      for (int port : coordinator_ports) {
        std::string own = line;
        own.replace(at, example_upstream.size(), "127.0.0.1:" + std::to_string(port));
        out += own + "\n";
      }
      continue;
    }
    if (auto it = edits.find(d); it != edits.end()) {
      ++seen[d];
      if (!it->second.empty()) out += "    " + it->second + "\n";
      continue;
    }
    // Stops the test when the site file gains an EDIT value that the table lacks. server_name may
    // stay as it is, and a line that is all comment has an empty directive.
    if (line.find("# EDIT") != std::string::npos && d.rfind("server_name ", 0) != 0 && !d.empty()) {
      error_ = "the site file has an EDIT line the test does not know: " + line;
      return false;
    }
    out += line + "\n";
  }
  for (const auto& [directive, replacement] : edits) {
    // Looking up a directive that never occurred adds it with count 0, so missing and repeated
    // lines both end here.
    if (seen[directive] != 1) {
      error_ = "the site file should have the line \"" + directive + "\" once";
      return false;
    }
  }
  if (!upstream_written) {
    error_ = "the site file lists no upstream server";
    return false;
  }

  // "daemon off" keeps the master as the forked child, so pid_ stays valid for waiting and
  // signals. The temporary paths keep nginx out of system folders that an unprivileged account may
  // not write.
  std::string main_conf =
      "daemon off;\nworker_processes 1;\npid N/nginx.pid;\n"
      "error_log N/error.log info;\nevents { worker_connections 512; }\n"
      "http {\n"
      "  client_body_temp_path N/tmp/body;\n"
      "  proxy_temp_path N/tmp/proxy;\n"
      "  fastcgi_temp_path N/tmp/fastcgi;\n"
      "  uwsgi_temp_path N/tmp/uwsgi;\n"
      "  scgi_temp_path N/tmp/scgi;\n"
      "  access_log off;\n"
      "  include N/vorn.conf;\n"
      "}\n";
  ReplaceAll(main_conf, "N/", n + "/");
  if (!WriteFile(n + "/vorn.conf", out) || !WriteFile(n + "/nginx.conf", main_conf)) {
    error_ = "cannot write the configuration under " + n;
    return false;
  }
  return true;
}

bool NginxFrontEnd::start() {
  const std::string n = dir_ + "/nginx";
  const std::string conf = n + "/nginx.conf";
  const std::string early_log = n + "/error.log";
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  // The child gets a process group of its own, so the destructor can kill master and workers
  // together without hitting the tests. It leaves through _exit, which skips the exit handlers and
  // buffers copied from the parent.
  if (pid == 0) {
    ::setpgid(0, 0);
    int out = ::open((n + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // The order matters: after setuid the process may no longer change its groups. Status 126
    // means that this step failed, 127 that nginx could not be executed.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    ::execl(VORN_NGINX_BIN, "nginx", "-p", (n + "/").c_str(), "-e", early_log.c_str(), "-c",
            conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  int status = 0;
  bool exited = false;
  // The poll also ends when nginx exits, so `listening` is true in that case too, and `exited` has
  // to be looked at first.
  const bool listening = PollUntil(
      [&] {
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || (ListensOn(pid_, https_port_) && ListensOn(pid_, http_port_));
      },
      std::chrono::seconds(15), std::chrono::milliseconds(50));
  if (exited) {
    // The process is reaped and its number may be reused, so the destructor must not signal it.
    // The status below is the raw wait value: exit code 127 shows as 32512.
    pid_ = -1;
    error_ =
        "nginx exited at start (status " + std::to_string(status) + "): " + Slurp(n + "/nginx.out");
    return false;
  }
  if (listening) return true;
  error_ = "nginx did not listen within 15 s";
  return false;
}

FetchResult Fetch(const std::string& method, const std::string& url, const std::string& ca_file,
                  const std::string& body, const std::vector<std::string>& header_lines,
                  const std::string& source) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  FetchResult result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.body = "curl_easy_init failed";
    return result;
  }
  curl_slist* headers = nullptr;
  for (const std::string& h : header_lines) headers = curl_slist_append(headers, h.c_str());
  // An empty "Expect:" removes the header libcurl may add by itself to larger posts, which would
  // make it wait for an interim answer before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Ignores proxy settings from the environment, which could send local requests elsewhere.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // This changes only the method word that is sent, not how libcurl treats the response. A body
  // goes out for POST alone.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // The "host!" prefix makes libcurl take the rest as an address and not as an interface name.
  // IPv4 is forced along with it, because localhost may also resolve to ::1, which an IPv4 source
  // cannot reach.
  const std::string interface = "host!" + source;
  if (!source.empty()) {
    curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  }
  if (method == "POST") {
    // The explicit size lets a body contain zero bytes. libcurl keeps only the pointer, so `body`
    // has to live until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
        std::string line(data, size * count);
        // The status line and the closing blank line normally have no colon and are skipped. For
        // "Server: nginx" the colon is at 6 and the last letter at 12, so six characters are taken
        // and trimmed to "nginx". A repeated header keeps its last value.
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          size_t end = line.find_last_not_of("\r\n");
          (*static_cast<std::map<std::string, std::string>*>(user))[name] =
              Trim(line.substr(colon + 1, end - colon));
        }
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    // Replaces any partly received body with the reason; status is still 0, which marks the
    // failure.
    result.body = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  }
  // libcurl does not copy the header list, so it may be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace vorn::test

#include "identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "fd_io.h"
#include "json_io.h"

namespace vorn::worker {
namespace {

Result<std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  append_json_string(out, key);
  out.push_back(':');
  append_json_string(out, value);
}

void append_member(std::string& out, std::string_view key, uint64_t value) {
  append_json_string(out, key);
  out.push_back(':');
  out += std::to_string(value);
}

}  // namespace

std::string encode_identity(const Identity& identity) {
  std::string out = "{\n  ";
  append_json_string(out, "worker_id");
  out += ": ";
  append_json_string(out, identity.worker_id);
  out += ",\n  ";
  append_json_string(out, "token");
  out += ": ";
  append_json_string(out, identity.token);
  out += "\n}";
  return out;
}

Result<Identity> decode_identity(std::string_view text) {
  json::Document doc;
  if (Status parsed = parse_worker_json(text, &doc); !parsed) return parsed.error();
  json::Value root = doc.root();
  if (!root.is_object()) return not_a_struct(root, "Identity");
  Identity identity;
  bool has_id = false, has_token = false;
  for (json::Member m : root.members()) {
    const bool is_id = m.key == "worker_id";
    if (!is_id && m.key != "token") continue;
    bool& seen = is_id ? has_id : has_token;
    if (seen) return duplicate_field(doc, m);
    if (!m.value.is_string()) return wrong_field_type(doc, m, "a string");
    seen = true;
    (is_id ? identity.worker_id : identity.token) = std::string(m.value.string_value());
  }
  if (!has_id) return Error("missing field `worker_id`");
  if (!has_token) return Error("missing field `token`");
  return identity;
}

std::string registration_body(const Args& args, const Hardware& hw,
                              const std::vector<std::string>& capabilities) {
  std::string out = "{";
  append_json_string(out, "capabilities");
  out += ":[";
  for (size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, capabilities[i]);
  }
  out += "],";
  append_member(out, "cpu_cores", hw.cpu_cores);
  out.push_back(',');
  append_member(out, "cuda_version", hw.cuda_version);
  out.push_back(',');
  append_member(out, "gpu_driver", hw.gpu_driver);
  out.push_back(',');
  append_member(out, "gpu_model", hw.gpu_model);
  out.push_back(',');
  append_member(out, "gpu_vendor", hw.gpu_vendor);
  out.push_back(',');
  append_member(out, "gpu_vram_bytes", hw.gpu_vram_bytes);
  out.push_back(',');
  append_member(out, "memory_bytes", hw.memory_bytes);
  out.push_back(',');
  append_member(out, "name", args.name);
  out.push_back('}');
  return out;
}

IdentityDraft::~IdentityDraft() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<std::unique_ptr<IdentityDraft>> IdentityDraft::create(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_error(ec.value());
  }
  // A dangling symbolic link at the path would make the final link fail,
  // after enrolment.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return os_error(EEXIST);
  std::unique_ptr<IdentityDraft> draft(new IdentityDraft());
  draft->path_ = path;
  draft->dir_ = parent.empty() ? "." : parent.string();
  // mkostemp creates the file exclusively with mode 0600.
  std::string temp = path + ".tmp-XXXXXX";
  draft->fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
  if (draft->fd_ < 0) return os_error(errno);
  draft->temp_ = std::move(temp);
  return draft;
}

Status IdentityDraft::commit(const Identity& identity) {
  if (fd_ < 0) return os_error(EBADF);
  const std::string bytes = encode_identity(identity);
  int err = write_all(fd_, bytes);
  if (err == 0 && ::fsync(fd_) != 0) err = errno;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err != 0) return os_error(err);
  // link, unlike rename, refuses an existing target: an identity, once
  // written, is never replaced. Readers see no file or the whole file.
  if (::link(temp_.c_str(), path_.c_str()) != 0) return os_error(errno);
  ::unlink(temp_.c_str());
  temp_.clear();
  // The new name must reach the disk too; a file system that cannot sync a
  // folder says EINVAL, which is no failure.
  int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error(errno);
  err = ::fsync(dir) != 0 && errno != EINVAL ? errno : 0;
  ::close(dir);
  return err != 0 ? os_error(err) : Status();
}

Status save_identity(const std::string& path, const Identity& identity) {
  Result<std::unique_ptr<IdentityDraft>> draft = IdentityDraft::create(path);
  if (!draft) return draft.error();
  return (*draft)->commit(identity);
}

Result<Identity> load_or_register(HttpClient& client, const std::string& base_url, const Args& args,
                                  const Hardware& hardware,
                                  const std::vector<std::string>& capabilities) {
  struct stat st;
  if (::stat(args.identity_file.c_str(), &st) == 0) {
    Result<std::string> text = read_whole_file(args.identity_file);
    if (!text) return text.error();
    return decode_identity(*text);
  }
  if (!args.enrollment_token) return Error("Enrollment token required for first registration");
  // A worker that cannot keep its identity must not enrol: the coordinator
  // would hold a worker whose token nobody has.
  Result<std::unique_ptr<IdentityDraft>> draft = IdentityDraft::create(args.identity_file);
  if (!draft) return draft.error();

  HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/v1/workers/register";
  request.headers.push_back({"X-Enrollment-Token", *args.enrollment_token});
  request.body = registration_body(args, hardware, capabilities);
  request.json_body = true;
  Result<HttpResponse> reply = send_expecting_success(client, request);
  if (!reply) return reply.error();

  Result<Identity> identity = decode_identity(reply->body);
  if (!identity) return identity.error();
  if (Status saved = (*draft)->commit(*identity); !saved) return saved.error();
  std::cout << "New VORN worker registered" << std::endl;
  return identity;
}

}  // namespace vorn::worker

#include "identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "json_io.h"
#include "vorn/fd.h"
#include "vorn/json_writer.h"
#include "vorn/worker_api.h"

namespace vorn::worker {
namespace {

Result<std::string> read_whole_file(const std::string& path) {
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0) return os_error(errno);
  const Fd fd(opened);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return os_error(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

std::string encode_identity(const Identity& identity) {
  constexpr json::Escaping kEscaping = json::Escaping::kStandard;
  std::string out = "{\n  ";
  json::append_string(out, "worker_id", kEscaping);
  out += ": ";
  json::append_string(out, identity.worker_id, kEscaping);
  out += ",\n  ";
  json::append_string(out, "token", kEscaping);
  out += ": ";
  json::append_string(out, identity.token, kEscaping);
  out += "\n}";
  return out;
}

Result<Identity> decode_identity(std::string_view text) {
  json::Document doc;
  if (Status parsed = parse_worker_json(text, &doc); !parsed) return parsed.error();
  // The file keeps, and the enrolment reply carries, these two members of the
  // registration record; its status is not read.
  constexpr std::string_view kReads[] = {"worker_id", "token"};
  Registration registration;
  if (Status decoded =
          decode_worker_record(doc, registration_fields(&registration), kReads, "Identity");
      !decoded) {
    return decoded.error();
  }
  return Identity{std::move(registration.worker_id), std::move(registration.token)};
}

std::string registration_body(const Args& args, const Hardware& hw,
                              const std::vector<std::string>& capabilities) {
  EnrollmentRequest request;
  request.name = args.name;
  request.capabilities = capabilities;
  request.cpu_cores = hw.cpu_cores;
  request.memory_bytes = hw.memory_bytes;
  request.gpu_vendor = hw.gpu_vendor;
  request.gpu_model = hw.gpu_model;
  request.gpu_vram_bytes = hw.gpu_vram_bytes;
  request.gpu_driver = hw.gpu_driver;
  request.cuda_version = hw.cuda_version;
  std::string out;
  json::Writer w(&out, json::Escaping::kStandard);
  json::write_record(w, register_request_fields(&request));
  return out;
}

IdentityDraft::~IdentityDraft() {
  fd_.reset();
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
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  draft->fd_.reset(fd);
  draft->temp_ = std::move(temp);
  // Take the identity's room on the disk now: a disk that cannot hold it
  // must fail before enrolment, not after the coordinator made the worker.
  // The coordinator's ids are 36 characters and its tokens 43.
  const std::string room = encode_identity({std::string(36, '0'), std::string(43, '0')});
  int err = write_all(fd, room);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err != 0) return os_error(err);
  return draft;
}

Status IdentityDraft::commit(const Identity& identity) {
  if (!fd_.valid()) return os_error(EBADF);
  const std::string bytes = encode_identity(identity);
  // Over the reserved bytes, then cut to the identity's own length.
  int err = ::lseek(fd_.get(), 0, SEEK_SET) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd_.get(), bytes);
  if (err == 0 && ::ftruncate(fd_.get(), static_cast<off_t>(bytes.size())) != 0) err = errno;
  if (err == 0 && ::fsync(fd_.get()) != 0) err = errno;
  const int closed = fd_.close();
  if (err == 0) err = closed;
  if (err != 0) return os_error(err);
  // link, unlike rename, refuses an existing target: an identity, once
  // written, is never replaced. Readers see no file or the whole file.
  if (::link(temp_.c_str(), path_.c_str()) != 0) return os_error(errno);
  ::unlink(temp_.c_str());
  temp_.clear();
  // The new name must reach the disk too; a file system that cannot sync a
  // folder says EINVAL, which is no failure.
  const int opened = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return os_error(errno);
  const Fd dir(opened);
  err = ::fsync(dir.get()) != 0 ? errno : 0;
  return err != 0 && err != EINVAL ? os_error(err) : Status();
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

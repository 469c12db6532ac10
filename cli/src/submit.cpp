/*
 * Reads tasks line by line, posts them in batches and reports what became of them. run_submit
 * feeds Submission::take, which either adds a task to body_ and lines_ or leaves a note; send
 * posts the batch and merges those notes with the reply, and flush handles what remains at the
 * end. Results are matched to lines_ by position, so body_ and lines_ must grow together. A failed
 * batch ends the run and sets the exit status.
 */
#include "submit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capacity.h"
#include "progress.h"
#include "vorn/json.h"
#include "vorn/json_writer.h"

namespace vorn::cli {
namespace {

constexpr size_t kBatchTasks = 1000;
// The batch route reads bodies up to 16 MiB; a margin keeps clear of it.
constexpr size_t kBatchBytes = (size_t{16} << 20) - 4096;
constexpr std::string_view kOpen = "{\"tasks\":[";
constexpr std::string_view kClose = "]}";

struct Counts {
  uint64_t created = 0;
  uint64_t replayed = 0;
  uint64_t refused = 0;
};

// What the reader says about a line before the coordinator sees it.
struct Note {
  uint64_t line;
  std::string text;  // "error: detail" or "warning: …"
  // True counts the line as refused; a warning leaves it false, and its task is still sent.
  bool refusal;
};

class Submission {
 public:
  Submission(Api& api, std::string name, Progress& progress)
      : api_(api), name_(std::move(name)), progress_(progress) {}

  // Takes line `n`; false when a batch failed and the submission stops.
  bool take(uint64_t n, std::string_view line, const std::string& key_prefix,
            const std::optional<Capacity>& capacity);
  // Sends what is left; false when it failed.
  bool flush();

  const Counts& counts() const { return counts_; }
  int failure() const { return failure_; }
  uint64_t stopped_at() const { return stopped_at_; }
  uint64_t done() const { return done_; }

 private:
  void note(uint64_t n, std::string text, bool refusal) {
    notes_.push_back(Note{n, std::move(text), refusal});
  }
  bool send();
  void print(uint64_t n, const std::string& text);

  Api& api_;
  std::string name_;
  Progress& progress_;
  // Between batches this holds just the opening text; send adds the closing text.
  std::string body_{kOpen};
  std::vector<uint64_t> lines_;  // the line of each task in the batch
  std::vector<Note> notes_;      // local refusals and warnings since the last batch
  // Kind and device pairs already warned about, so a file full of similar tasks gives one warning
  // per pair.
  std::set<std::pair<std::string, std::string>> warned_;
  Counts counts_;
  uint64_t done_ = 0;  // lines dealt with
  uint64_t last_ = 0;  // the last line taken
  int failure_ = kExitOk;
  uint64_t stopped_at_ = 0;
};

void Submission::print(uint64_t n, const std::string& text) {
  std::cerr << name_ << ':' << n << ": " << text << '\n';
}

bool Submission::take(uint64_t n, std::string_view line, const std::string& key_prefix,
                      const std::optional<Capacity>& capacity) {
  last_ = n;
  // getline strips only the line feed, so a file with CRLF endings leaves this byte behind.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    ++done_;
    return true;  // a blank line holds no task
  }
  json::Document doc;
  const json::Error e = doc.Parse(line);
  std::string item;
  if (!e.ok()) {
    // The parser's offset counts from 0 and the printed column from 1.
    note(n,
         "invalid JSON: " + std::string(json::error_text(e.code)) + " at column " +
             std::to_string(e.offset + 1),
         true);
  } else if (!doc.root().is_object()) {
    note(n, "invalid task: a task is one JSON object", true);
  } else if (!key_prefix.empty() && doc.root().find("idempotency_key")) {
    // The prefix branch below appends its own idempotency_key, so a line that has one already
    // would carry the member twice.
    note(n, "invalid task: idempotency_key is given by --key-prefix", true);
  } else {
    const json::Value task = doc.root();
    // The source text is reused as it stands, so numbers and escapes go out as they were written.
    item = std::string(task.raw());
    if (!key_prefix.empty()) {
      item.pop_back();  // the closing brace
      if (task.size() > 0) item += ',';
      item += "\"idempotency_key\":";
      json::append_string(item, key_prefix + "-" + std::to_string(n));
      item += '}';
    }
    // Tests the task against an otherwise empty batch. One that passes is sure to fit after a
    // send, so the later size check needs no second try. Clearing item routes the line to the
    // refusal path below.
    if (item.size() + kOpen.size() + kClose.size() > kBatchBytes) {
      note(n, "invalid task: larger than a batch may be (16 MiB)", true);
      item.clear();
    } else if (capacity) {
      std::optional<json::Value> kind = task.find("kind");
      std::optional<json::Value> device = task.find("required_device");
      const std::string k(kind ? kind->string_value() : "");
      const std::string d(device ? device->string_value() : "");
      // The pair is recorded only when no worker can run it, and second is false when it was
      // recorded before.
      if (!capacity->runnable(k, d) && warned_.emplace(k, d).second) {
        const std::string shown = d.empty() ? Capacity::default_device(k) : d;
        note(n,
             "warning: no online worker can run " + k + " on " + shown +
                 (d.empty() ? " (the kind's default device)" : "") +
                 "; such tasks stay queued until one can",
             false);
      }
    }
  }
  // Each refusal above leaves item empty. With no batch open its note prints now; otherwise it
  // waits for send.
  if (item.empty()) {
    ++done_;
    // Refusals are printed in line order, after the batch before them.
    return lines_.empty() ? flush() : true;
  }
  // The 1 is the separating comma. The full batch goes out before this task is added, so the task
  // opens the next one.
  if (lines_.size() == kBatchTasks ||
      body_.size() + 1 + item.size() + kClose.size() > kBatchBytes) {
    if (!send()) return false;
  }
  if (!lines_.empty()) body_ += ',';
  body_ += item;
  lines_.push_back(n);
  return true;
}

bool Submission::flush() {
  if (!lines_.empty()) return send();
  progress_.clear();
  for (const Note& note : notes_) {
    print(note.line, note.text);
    if (note.refusal) ++counts_.refused;
  }
  notes_.clear();
  progress_.update(done_);
  return true;
}

bool Submission::send() {
  body_ += kClose;
  Reply r = api_.post("/v1/tasks/batch", std::move(body_));
  // A moved-from string has no dependable content, so the opening text is put back for the next
  // batch.
  body_ = std::string(kOpen);
  // The local copy keeps the line numbers for matching and error messages while lines_ starts
  // afresh.
  std::vector<uint64_t> lines = std::move(lines_);
  lines_.clear();

  progress_.clear();
  auto stop = [&](int status) {
    failure_ = status;
    stopped_at_ = lines.front();
    return false;
  };
  if (!r.reached || r.status != 200) {
    return stop(report_failure(api_, r, "batch from line " + std::to_string(lines.front())));
  }
  json::Document doc;
  std::optional<json::Value> results;
  if (doc.Parse(r.body).ok()) results = doc.root().find("results");
  // Results carry no line number that is read here; a differing count would pin outcomes to the
  // wrong lines.
  if (!results || !results->is_array() || results->size() != lines.size()) {
    std::cerr << "vorn: the coordinator's reply to the batch from line " << lines.front()
              << " is not a result per task\n";
    return stop(kExitUnreachable);
  }
  // Local notes and the coordinator's refusals, merged in line order.
  size_t next_note = 0;
  auto notes_before = [&](uint64_t n) {
    for (; next_note < notes_.size() && notes_[next_note].line < n; ++next_note) {
      print(notes_[next_note].line, notes_[next_note].text);
      if (notes_[next_note].refusal) ++counts_.refused;
    }
  };
  size_t i = 0;
  for (json::Value item : results->elements()) {
    const uint64_t n = lines[i++];
    notes_before(n);
    std::optional<json::Value> status = item.find("status");
    const std::string_view s = status ? status->number_text() : "";
    if (s == "201") {
      ++counts_.created;
    } else if (s == "200") {
      ++counts_.replayed;
    } else {
      std::optional<json::Value> error = item.find("error");
      std::optional<json::Value> detail = item.find("detail");
      std::string text(error && error->is_string() ? error->string_value() : "refused");
      if (detail && detail->is_string() && !detail->string_value().empty()) {
        text += ": " + std::string(detail->string_value());
      }
      // Control characters in the coordinator's text could break the one-line report or steer the
      // terminal.
      for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
      }
      print(n, text);
      ++counts_.refused;
    }
    ++done_;
  }
  notes_before(UINT64_MAX);
  notes_.clear();
  progress_.update(done_);
  return true;
}

// The number of lines in the file at `path` (a last line without a line
// feed counts), or nullopt when it cannot be read to the end.
std::optional<uint64_t> count_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> buf(size_t{1} << 20);
  uint64_t lines = 0;
  // Starting as a line feed makes an empty file count 0 lines.
  char last = '\n';
  // The final short read fails yet still delivers bytes, so gcount decides whether the body runs.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    const auto n = static_cast<size_t>(in.gcount());
    lines += static_cast<uint64_t>(std::count(buf.begin(), buf.begin() + n, '\n'));
    last = buf[n - 1];
    if (in.eof()) break;
  }
  return lines + (last != '\n' ? 1 : 0);
}

}  // namespace

int run_submit(Api& api, const Options& o) {
  std::istream* in = &std::cin;
  std::unique_ptr<std::ifstream> file;
  std::string name = "<stdin>";
  std::optional<uint64_t> total;
  if (o.file != "-") {
    name = o.file;
    file = std::make_unique<std::ifstream>(o.file, std::ios::binary);
    if (!*file) {
      std::cerr << "vorn: cannot read " << o.file << ": " << std::strerror(errno) << '\n';
      return kExitUsage;
    }
    in = file.get();
    // Counting opens the file separately, leaving this stream at its start. Standard input cannot
    // be read twice, so its total stays unset.
    total = count_lines(o.file);
  }

  const std::optional<Capacity> capacity = Capacity::read(api);
  Progress progress("submit", "lines", total, ::isatty(STDERR_FILENO) == 1);
  Submission s(api, name, progress);
  std::string line;
  uint64_t n = 0;
  bool going = true;
  while (going && std::getline(*in, line)) going = s.take(++n, line, o.key_prefix, capacity);
  if (going) going = s.flush();
  // getline stops the same way at the end of input and on a read error; bad() tells them apart.
  // Tasks read before the error have been sent by now.
  if (going && in->bad()) {
    progress.clear();
    std::cerr << "vorn: cannot read " << name << " after line " << n << '\n';
    going = false;
  }
  progress.finish(s.done());

  const Counts& c = s.counts();
  std::cout << c.created << " created, " << c.replayed << " replayed, " << c.refused << " refused\n"
            << std::flush;
  if (s.failure() != kExitOk) {
    std::cerr << "vorn: stopped: the lines from " << s.stopped_at() << " on were not stored\n";
    return s.failure();
  }
  // With no batch failure, going is false only after a read error, which outranks refused lines.
  if (!going) return kExitUsage;
  return c.refused > 0 ? kExitRefused : kExitOk;
}

}  // namespace vorn::cli

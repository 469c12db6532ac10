// `vorn`, the operator's client, run as a user runs it: the real binary
// against a real coordinator on a fresh database.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "support/net.h"
#include "support/process.h"
#include "vorn/sha256.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// The status starts at -1, which no test expects, so a child that never started cannot pass for a
// run that ended well.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A last line without a line end still counts, and a closing line end adds no empty line: "a\nb"
// and "a\nb\n" both give two lines. Empty text gives none, so the size is the number of printed
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Fixture for the tests that run the binary. The base class supplies the coordinator, the database
// and the API helpers; this one adds ways to run the client against them and a directory for its
// input files, named after the database so that tests on different databases do not share files.
class Cli : public ApiTest {
 protected:
  // The base set-up comes first, because the directory name is built from its database.
  void SetUp() override {
    ApiTest::SetUp();
    dir_ = ::testing::TempDir() + "vorn-cli-" + db.name();
    std::filesystem::create_directories(dir_);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(coordinator.port()); }

  // Runs vorn with the address and token in the environment, unless `env`
  // says otherwise (an empty value removes the variable).
  Outcome Vorn(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The defaults go into the map first and the caller's entries are written over them, so a test
    // names only what differs.
    std::map<std::string, std::string> e = {{"VORN_COORDINATOR", Base()}, {"VORN_API_TOKEN", kApi}};
    for (auto& [k, v] : env) e[k] = v;
    ChildProcess::Options o;
    o.argv = {VORN_CLI_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (auto& [k, v] : e) {
      // An empty value takes the variable out of the child's environment instead of passing an
      // empty string. That is how the "no token" case runs without VORN_API_TOKEN even if the
      // test's own environment has it.
      if (v.empty()) {
        o.unset.push_back(k);
      } else {
        o.env[k] = v;
      }
    }
    return Capture(std::move(o));
  }

  // Runs `o` to its end with both outputs captured.
  static Outcome Capture(ChildProcess::Options o) {
    // Capturing is set here, so callers fill in only the arguments and the environment.
    o.out = ChildProcess::Output::kCapture;
    o.err = ChildProcess::Output::kCapture;
    ChildProcess p;
    Outcome run;
    // A failed start returns the untouched Outcome: status -1 and both texts empty.
    if (!p.start(o)) return run;
    // The wait is bounded at two minutes, and the output is picked up only after it.
    run.status = p.wait_exit(120s);
    run.out = p.out();
    run.err = p.err();
    return run;
  }

  // Runs a shell line with `vorn` standing for the binary (for pipes).
  Outcome Shell(const std::string& line) {
    ChildProcess::Options o;
    // A shell function lets the line say `vorn` while the built binary runs, and the quoted "$@"
    // passes arguments with spaces through whole. A pipeline's status is that of its last command,
    // so vorn must stand last for its exit status to reach the test.
    o.argv = {"/bin/sh", "-c", "vorn() { " + std::string(VORN_CLI_BIN) + " \"$@\"; }; " + line};
    o.env = {{"VORN_COORDINATOR", Base()}, {"VORN_API_TOKEN", kApi}};
    return Capture(std::move(o));
  }

  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before a child opens it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string Count(const std::string& where = "true") {
    // The condition is pasted into the query as it stands, so it must be a whole SQL boolean
    // expression. The count comes back as text, and "?" stands for no value, which matches no
    // expected number.
    return db.scalar("SELECT count(*) FROM tasks WHERE " + where).value_or("?");
  }

  std::string dir_;
};

// One task as a single line of JSON, without the line end. The input is inserted unescaped, so it
// must hold no quotes, backslashes or control characters. Passing 0 iterations makes a well-formed
// task that the coordinator refuses.
std::string Sha(const std::string& input, int iterations = 1) {
  return R"({"kind":"sha256_batch","payload":{"input":")" + input + R"(","iterations":)" +
         std::to_string(iterations) + "}}";
}

// A file with good, malformed and refused lines, run twice under one key
// prefix: the rerun stores nothing new and reports the same refusals.
TEST_F(Cli, SubmitReportsEachLineAndRerunsWithoutDuplicates) {
  Enroll({"cpu", "sha256_batch", "vector_add_f32"});
  const std::string path =
      File("tasks.ndjson", Sha("a") + "\n" +         // 1
                               "{\"kind\":\n" +      // 2: no JSON
                               Sha("b") + "\n" +     // 3
                               "\n" +                // 4: blank
                               Sha("c", 0) + "\n" +  // 5: refused
                               "[1,2]\n" +           // 6: no object
                               R"({"kind":"vector_add_f32","payload":{"a":[1],"b":[2]}})"
                               "\n" +      // 7
                               Sha("d"));  // 8, no line end
  for (const char* round : {"first", "rerun"}) {
    SCOPED_TRACE(round);
    Outcome r = Vorn({"submit", path, "--key-prefix", "run1"});
    // Refused lines make the status 1 in both rounds, even though the other lines were stored or
    // replayed.
    EXPECT_EQ(r.status, 1) << r.err;
    const bool first = std::string(round) == "first";
    // The second round sends the same prefix and line numbers, hence the same idempotency keys, so
    // the four stored tasks come back as replayed.
    EXPECT_EQ(r.out,
              first ? "4 created, 0 replayed, 3 refused\n" : "0 created, 4 replayed, 3 refused\n");
    std::vector<std::string> err = Lines(r.err);
    // Three refusals and one warning, in the order of the input lines.
    ASSERT_EQ(err.size(), 4u) << r.err;
    // Only the start of the message and the presence of a column are fixed, leaving the parser's
    // own wording free to change.
    EXPECT_TRUE(err[0].rfind(path + ":2: invalid JSON: ", 0) == 0) << err[0];
    EXPECT_TRUE(err[0].find(" at column ") != std::string::npos) << err[0];
    EXPECT_TRUE(err[1].rfind(path + ":5: invalid task specification: ", 0) == 0) << err[1];
    EXPECT_NE(err[1].find("iterations must be between 1 and 1000000"), std::string::npos) << err[1];
    EXPECT_EQ(err[2], path + ":6: invalid task: a task is one JSON object");
    EXPECT_EQ(err[3], path +
                          ":7: warning: no online worker can run vector_add_f32 on gpu (the "
                          "kind's default device); such tasks stay queued until one can");
    EXPECT_EQ(Count(), "4");
  }
  // The number in a key is the line's place in the file, not a count of tasks, so the keys skip 2,
  // 4, 5 and 6. Correcting a refused line in place therefore leaves the keys of its neighbours
  // unchanged.
  EXPECT_EQ(
      db.scalar("SELECT string_agg(idempotency_key, ',' ORDER BY idempotency_key) FROM tasks"),
      "run1-1,run1-3,run1-7,run1-8");
}

// Exit statuses and the one line for each way a command cannot start or
// cannot reach the coordinator.
TEST_F(Cli, ExitStatusesAndUsageErrors) {
  const std::string good = File("good.ndjson", Sha("x") + "\n" + Sha("y") + "\n");
  // The file ends in a line end, as an editor would leave it; the cases below succeed only if that
  // is not taken as part of the token.
  const std::string token = File("token", std::string(kApi) + "\n");
  const std::string wrong = File("wrong", "nope\n");
  // A port that was just found free, so a connection there is expected to fail.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // the start of standard error
  };
  // The statuses fall into four groups: 0 for success, 1 when the coordinator answered with a
  // refusal, 2 when the arguments, token or input file stop the command before that, and 3 when no
  // coordinator answers. The token file option appears both before and after the command, since
  // either place must work.
  const Case cases[] = {
      {"all stored", {"submit", good}, {}, 0, ""},
      {"token from a file", {"--token-file", token, "stats"}, {{"VORN_API_TOKEN", ""}}, 0, ""},
      {"the file wins over the environment",
       {"stats", "--token-file", token},
       {{"VORN_API_TOKEN", "nope"}},
       0,
       ""},
      {"wrong token", {"--token-file", wrong, "stats"}, {}, 1, "vorn: 401 unauthorized\n"},
      {"a token argument",
       {"--token", kApi, "stats"},
       {{"VORN_API_TOKEN", ""}},
       2,
       "vorn: the operator's token is never taken from an argument"},
      {"a token= argument",
       {"stats", "--token=x"},
       {},
       2,
       "vorn: the operator's token is never taken from an argument"},
      {"no token", {"stats"}, {{"VORN_API_TOKEN", ""}}, 2, "vorn: no operator token"},
      {"no token file",
       {"--token-file", dir_ + "/none", "stats"},
       {},
       2,
       "vorn: cannot read the token file"},
      {"no such input", {"submit", dir_ + "/none.ndjson"}, {}, 2, "vorn: cannot read"},
      {"no command", {}, {}, 2, "vorn: "},
      {"unknown command", {"frobnicate"}, {}, 2, "vorn: "},
      {"bad status", {"tasks", "--status", "done"}, {}, 2, "vorn: "},
      {"unknown task",
       {"task", "00000000-0000-0000-0000-000000000000"},
       {},
       1,
       "vorn: 404 task not found\n"},
      {"malformed id", {"task", "abc"}, {}, 1, "vorn: 400 invalid task ID\n"},
      {"unreachable",
       {"tasks"},
       {{"VORN_COORDINATOR", unreachable}},
       3,
       "vorn: cannot reach the coordinator at " + unreachable + ": "},
      {"unreachable submit",
       {"submit", good, "--coordinator", unreachable},
       {},
       3,
       "vorn: cannot reach the coordinator at " + unreachable + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = Vorn(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Only as much of standard error as the case names is compared. An empty expectation therefore
    // matches whatever was printed, which leaves room for warnings in the cases that succeed.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    // The status is tested first because the "no command" case has no arguments, and args[0] would
    // read past the end of its empty vector. Submit is left out of the one-line rule.
    if (c.status == 3 && c.args[0] != "submit") {
      EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    }
  }
  Outcome help = Vorn({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Contains(help.out, "Exit status:")) << help.out;
  EXPECT_TRUE(Contains(help.out, "3  the coordinator could not be reached")) << help.out;
  EXPECT_EQ(Count(), "2");  // only "all stored" stored anything
}

TEST_F(Cli, SubmitReadsStandardInputInSeveralBatches) {
  std::string text;
  // The inputs carry their own line number, so a stored task can be matched to the line it came
  // from. The bad line comes last, as number 2501.
  for (int i = 1; i <= 2500; ++i) text += Sha("in" + std::to_string(i)) + "\n";
  text += "oops\n";
  const std::string path = File("many.ndjson", text);
  // The dash makes vorn read the pipe, and its messages then name the source <stdin> instead of a
  // path.
  Outcome r = Shell("cat '" + path + "' | vorn submit - --key-prefix p");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "2500 created, 0 replayed, 1 refused\n");
  EXPECT_TRUE(Contains(r.err, "<stdin>:2501: invalid JSON: ")) << r.err;
  EXPECT_FALSE(Contains(r.err, "\r")) << "no bar off a terminal";
  EXPECT_EQ(Count(), "2500");
  // Line numbers must run on across batches. If they began again with each batch, the task holding
  // in2500 would carry a smaller number in its key.
  EXPECT_EQ(Count("idempotency_key = 'p-2500' AND payload->>'input' = 'in2500'"), "1");
}

// On a terminal the progress is a bar redrawn in place, ending complete.
TEST_F(Cli, SubmitDrawsABarOnATerminal) {
  const std::string path =
      File("tty.ndjson", Sha("t1") + "\n" + Sha("t2") + "\n" + Sha("t3") + "\n");
  // Everything the child needs is made before the fork: it only execs.
  const std::string coordinator = "VORN_COORDINATOR=" + Base();
  const std::string token = std::string("VORN_API_TOKEN=") + kApi;
  // This is the child's whole environment, since execle replaces the inherited one. The list must
  // end in a null pointer.
  const char* const envp[] = {coordinator.c_str(), token.c_str(), "TERM=dumb", nullptr};
  int master = -1;
  // The child gets a pseudo-terminal as its standard input, output and error, which is what makes
  // the client see a terminal. Both outputs reach the parent mixed together through `master`.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // If the exec fails, _exit ends the child at once with 127, without running the exit handlers or
  // flushing the buffers copied from the test process.
  if (pid == 0) {
    ::execle(VORN_CLI_BIN, VORN_CLI_BIN, "submit", path.c_str(), static_cast<char*>(nullptr), envp);
    ::_exit(127);
  }
  std::string seen;
  char buf[4096];
  // The terminal is drained before waitpid. In the other order a child with more output than the
  // terminal buffer holds would block on its write while the parent waited for it to exit.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  // The carriage return in front is what redraws the bar in place. All 30 cells are filled at 3 of
  // 3; the rate after it depends on timing and is not checked.
  EXPECT_TRUE(Contains(seen, "\r[##############################] 3/3 lines  ")) << seen;
  EXPECT_TRUE(Contains(seen, "3 created, 0 replayed, 0 refused")) << seen;
  EXPECT_EQ(Count(), "3");
}

TEST_F(Cli, TasksTaskCancelAndRetry) {
  EnrolledWorker w = Enroll();
  const std::string done = NewShaTask("done");
  // The claim is made while `done` is the only task, so it cannot pick up q1 or q2, which must
  // stay queued.
  Claimed c = ClaimOne(w);
  ASSERT_EQ(c.task, done);
  // A result is sent as JSON, hence the quotes around the hash.
  ASSERT_EQ(Submit(w, done, c.lease, "\"" + computeSHA256Batch("done", 1) + "\"").status, 200);
  const std::string q1 = NewShaTask("q1");
  const std::string q2 = NewShaTask("q2");

  Outcome list = Vorn({"tasks", "--status", "queued,succeeded"});
  EXPECT_EQ(list.status, 0) << list.err;
  std::vector<std::string> rows = Lines(list.out);
  // The heading and three tasks, newest first: q2, q1, done. The last column shown is attempts
  // used out of attempts allowed, so the one claim makes it 1/3 for `done` while the queued tasks
  // stay at 0/3.
  ASSERT_EQ(rows.size(), 4u) << list.out;
  EXPECT_EQ(rows[0].substr(0, 2), "ID");
  EXPECT_TRUE(rows[1].rfind(q2 + "  sha256_batch  cpu     queued     0/3", 0) == 0) << rows[1];
  EXPECT_TRUE(rows[3].rfind(done + "  sha256_batch  cpu     succeeded  1/3", 0) == 0) << rows[3];

  // With --json there is no heading: one object per line, so the limit of 2 gives exactly two
  // lines, again newest first.
  Outcome json = Vorn({"tasks", "--limit", "2", "--json"});
  EXPECT_EQ(json.status, 0);
  rows = Lines(json.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(JsonMember(rows[0], "id"), q2);
  EXPECT_EQ(JsonMember(rows[1], "id"), q1);

  Outcome one = Vorn({"task", done});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(Contains(one.out, "status       succeeded\n")) << one.out;
  EXPECT_TRUE(Contains(one.out, "result       " + computeSHA256Batch("done", 1))) << one.out;
  // These checks include the column padding, so a change to the table layout has to be made here
  // too.
  EXPECT_TRUE(Contains(one.out, "\nattempts\nNO  STATUS     WORKER")) << one.out;
  EXPECT_TRUE(Contains(one.out, "1   succeeded  " + w.id + "  test-worker  -")) << one.out;
  EXPECT_TRUE(Contains(one.out, "  succeeded  {\"worker_id\":")) << one.out;
  EXPECT_TRUE(Contains(one.out, "  created    {\"source\":\"api\"}")) << one.out;
  // The JSON form nests the task under a "task" member, so its status takes two lookups.
  Outcome whole = Vorn({"task", done, "--json"});
  EXPECT_EQ(JsonMember(JsonMember(whole.out, "task").value_or(""), "status"), "succeeded");

  Outcome cancel = Vorn({"cancel", q1, q2});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_EQ(cancel.out, q1 + " cancelled\n" + q2 + " cancelled\n");
  // The refusal of the first ID must not stop the second from being handled. q1 is already
  // cancelled, and cancelling it again is reported as success; only `done` makes the status 1.
  cancel = Vorn({"cancel", done, q1});
  EXPECT_EQ(cancel.status, 1);
  EXPECT_EQ(cancel.out, q1 + " cancelled\n");
  EXPECT_EQ(cancel.err, "vorn: " + done + ": 409 task already finished\n");

  // A cancelled task can be queued again, a succeeded one cannot. The good ID comes first here, so
  // a later refusal is seen to leave it standing.
  Outcome retry = Vorn({"retry", q1, done});
  EXPECT_EQ(retry.status, 1);
  EXPECT_EQ(retry.out, q1 + " queued\n");
  EXPECT_EQ(retry.err, "vorn: " + done + ": 409 task already succeeded\n");
  // Only q1 is queued again: q2 stays cancelled and `done` stays succeeded.
  EXPECT_EQ(Count("status = 'queued'"), "1");
}

TEST_F(Cli, WorkersRevokeAndStats) {
  // Alpha is enrolled before beta, and the list shows the newest first, so beta is row 1 and alpha
  // row 2 below the heading.
  EnrolledWorker a = EnrollWorker(*api, {"cpu", "sha256_batch"}, "alpha");
  EnrolledWorker b = EnrollWorker(*api, {"cpu", "gpu", "vector_add_f32"}, "beta");
  NewShaTask("s1");
  NewShaTask("s2");

  Outcome list = Vorn({"workers"});
  EXPECT_EQ(list.status, 0) << list.err;
  std::vector<std::string> rows = Lines(list.out);
  ASSERT_EQ(rows.size(), 3u) << list.out;
  EXPECT_TRUE(rows[1].rfind(b.id + "  beta   yes     no", 0) == 0) << rows[1];
  EXPECT_TRUE(Contains(rows[1], "cpu,gpu,vector_add_f32")) << rows[1];
  EXPECT_TRUE(rows[2].rfind(a.id + "  alpha  yes     no", 0) == 0) << rows[2];

  Outcome revoke = Vorn({"revoke", a.id});
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, a.id + " revoked\n");
  rows = Lines(Vorn({"workers"}).out);
  ASSERT_EQ(rows.size(), 3u);
  // Revoking keeps the worker in the list and flips both of its flags, from yes and no to no and
  // yes.
  EXPECT_TRUE(rows[2].rfind(a.id + "  alpha  no      yes", 0) == 0) << rows[2];
  Outcome json = Vorn({"workers", "--json"});
  // The JSON output has no heading, so alpha is at index 1 here and not at 2 as in the table.
  EXPECT_EQ(JsonMember(Lines(json.out).at(1), "revoked"), "true");
  EXPECT_EQ(Vorn({"revoke", "00000000-0000-0000-0000-000000000000"}).err,
            "vorn: 00000000-0000-0000-0000-000000000000: 404 worker not found\n");

  Outcome stats = Vorn({"stats", "--minutes", "5"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  // Neither task was ever claimed, so both count as queued and as created within the window. Only
  // the start of the output is compared, so more may follow.
  EXPECT_TRUE(stats.out.rfind("queued 2, running 0\nlast 5 min: created 2, succeeded 0, failed 0\n",
                              0) == 0)
      << stats.out;
}

// Every task with its result, across pages, equal to what the database holds.
TEST_F(Cli, ExportFollowsTheCursorToTheEnd) {
  // Rows are written straight into the table to get many of them with chosen times. Every third
  // one, 411 of 1234, has succeeded and holds a result; the others have none. Integer division
  // gives up to seven rows the same second, for example i = 7 to 13, so the order depends on the
  // ID as well, and a page may end within such a group.
  db.exec(
      "INSERT INTO tasks (task_type, required_device, payload, payload_hash, priority, "
      "max_attempts, status, result, created_at) "
      "SELECT 'sha256_batch', 'cpu', '{}', repeat('0', 64), 0, 3, "
      "(CASE WHEN i % 3 = 0 THEN 'succeeded' ELSE 'queued' END)::task_status, "
      "CASE WHEN i % 3 = 0 THEN to_jsonb(md5(i::text)) END, "
      "timestamptz '2026-01-01 00:00:00+00' + (i / 7) * interval '1 second' "
      "FROM generate_series(1, 1234) i");
  struct Case {
    std::vector<std::string> args;
    // The SQL condition that must select the same tasks as the arguments. In the last case one
    // minute is 60 groups of seven, so it starts at i = 420 and selects 815 rows.
    std::string where;
  };
  const Case cases[] = {
      {{}, "true"},
      {{"--status", "succeeded"}, "status = 'succeeded'"},
      {{"--since", "2026-01-01T00:01:00+00:00", "--kind", "sha256_batch"},
       "created_at >= '2026-01-01 00:01:00+00'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"export"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Vorn(args);
    SCOPED_TRACE(c.where);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string seen;
    // The IDs and results are joined in the order printed, so one comparison catches a missing,
    // repeated, misplaced or altered task.
    for (const std::string& line : Lines(r.out)) {
      seen += JsonMember(line, "id").value_or("?") + "=" +
              JsonMember(line, "result").value_or("?") + ";";
    }
    // The query builds the same text as the loop: newest first, ties by descending ID, string
    // results without their quotes, and "null" for a missing one. string_agg puts ';' only between
    // rows, so the last one is added after it.
    EXPECT_EQ(seen, db.scalar("SELECT coalesce(string_agg(id::text || '=' || "
                              "coalesce(result->>0, result #>> '{}', 'null'), ';' "
                              "ORDER BY created_at DESC, id DESC) || ';', '') FROM tasks WHERE " +
                              c.where)
                        .value_or(""));
    EXPECT_TRUE(Contains(r.err, "exported " + Count(c.where) + " tasks\n")) << r.err;
  }
}

}  // namespace
}  // namespace vorn::test

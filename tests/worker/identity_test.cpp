/*
 * Checks the worker identity from its JSON text to its place on disk, and the body sent to enrol.
 * The first test pins the output of encode_identity to a literal; the save tests then use that
 * function as their yardstick and compare it with the raw bytes that slurp reads back. The
 * load_or_register tests cover the outcomes that need no request: an existing file, a path that
 * cannot be read as a file, and a missing file without a token. Tests that touch the disk each
 * work in their own TempDir.
 */
#include "identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "worker_process.h"

namespace vorn::worker {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Binary mode keeps the bytes untranslated. A file that cannot be opened yields an empty string
// rather than an error, so a missing file shows up as a mismatch in the caller's comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(IdentityFile, ExactBytes) {
  // The token holds a quote, a backslash and a newline, so the literal below shows each of them
  // escaped, and the round trip shows them restored.
  Identity id{"8a3f0c2e-1111-4222-8333-944455556666", "tok-\"quoted\"\\\n"};
  EXPECT_EQ(encode_identity(id),
            "{\n  \"worker_id\": \"8a3f0c2e-1111-4222-8333-944455556666\",\n"
            "  \"token\": \"tok-\\\"quoted\\\"\\\\\\n\"\n}");
  Result<Identity> back = decode_identity(encode_identity(id));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->worker_id, id.worker_id);
  EXPECT_EQ(back->token, id.token);
}

TEST(IdentityFile, ReadingIgnoresOrderLayoutAndExtraMembers) {
  for (const char* text : {R"({"token":"t","worker_id":"w"})",
                           "  {\"worker_id\" : \"w\",\n\"note\": [1, {}], \"token\":\"t\"}\n\n",
                           R"({"extra":null,"worker_id":"w","token":"t","more":1e300})"}) {
    Result<Identity> id = decode_identity(text);
    ASSERT_TRUE(id.ok()) << text << ": " << id.error().message;
    EXPECT_EQ(id->worker_id, "w");
    EXPECT_EQ(id->token, "t");
  }
}

TEST(IdentityFile, ReaderErrors) {
  struct Case {
    const char* text;
    const char* part;
  };
  // Each part is a fragment that the error message must contain. The empty input has an empty
  // part, which find matches at position 0, so that case only requires decoding to fail. The byte
  // 0xff can never occur in valid UTF-8.
  const Case cases[] = {
      {R"({"worker_id":"w"})", "missing field `token`"},
      {R"({"token":"t"})", "missing field `worker_id`"},
      {R"({"worker_id":"w","token":5})", "token"},
      {R"({"worker_id":"w","token":"t","token":"u"})", "duplicate field `token`"},
      {R"({"worker_id":"w","token":"t"} {})", "trailing"},
      {R"(["w","t"])", "invalid type"},
      {"", ""},
      {"{\"worker_id\":\"w\",\"token\":\"t\xff\"}", "UTF-8"},
  };
  for (const Case& c : cases) {
    Result<Identity> id = decode_identity(c.text);
    ASSERT_FALSE(id.ok()) << c.text;
    EXPECT_NE(id.error().message.find(c.part), std::string::npos) << id.error().message;
  }
}

TEST(IdentityFile, SaveCreatesParentsWithMode0600AndNeverReplaces) {
  TempDir dir;
  const std::string path = dir / "a/b/c/identity.json";
  ::umask(022);
  ASSERT_TRUE(save_identity(path, {"w", "t"}).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions along with the
  // setuid, setgid and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  // Created parents follow the umask set above: 0777 without 022 leaves 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(path), encode_identity({"w", "t"}));

  Status again = save_identity(path, {"other", "x"});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("File exists"), std::string::npos) << again.error().message;
  // The refused save must also leave the first identity intact, not truncated or partly
  // overwritten.
  EXPECT_EQ(slurp(path), encode_identity({"w", "t"}));

  // A parent that is a file cannot be created.
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(save_identity(dir / "plain/identity.json", {"w", "t"}).ok());
}

// The file holds exactly the identity, whether it is shorter or longer than
// the room reserved for it before enrolment.
TEST(IdentityFile, SavedBytesAreExactWhateverTheLengths) {
  TempDir dir;
  const Identity cases[] = {
      {"w", "t"},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE"},
      {std::string(100, 'i'), std::string(500, 't') + "\"\n"},
  };
  int n = 0;
  for (const Identity& id : cases) {
    // Each case needs its own name, since saving to an existing path fails.
    const std::string path = dir / ("id" + std::to_string(n++) + ".json");
    ASSERT_TRUE(save_identity(path, id).ok()) << path;
    EXPECT_EQ(slurp(path), encode_identity(id)) << path;
  }
  // Counts the directory entries, which must be just id0.json, id1.json and id2.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
      << "a temporary file was left";
}

TEST(IdentityFile, ExistingFileIsReadWithoutToken) {
  TempDir dir;
  Args args;
  args.identity_file = dir / "id.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(args.identity_file) << R"({"token":"t1","worker_id":"w1"})";
  // The client is never used: no request is sent for an existing file.
  auto client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  Result<Identity> id = load_or_register(**client, "http://127.0.0.1:9", args, Hardware{}, {"cpu"});
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(id->worker_id, "w1");

  // A directory at the path is an operating-system error, not a new enrolment.
  args.identity_file = dir / "";
  // With a token set, the failure cannot come from the check for a missing one.
  args.enrollment_token = "tok";
  Result<Identity> dir_id =
      load_or_register(**client, "http://127.0.0.1:9", args, Hardware{}, {"cpu"});
  ASSERT_FALSE(dir_id.ok());
  EXPECT_NE(dir_id.error().message.find("os error"), std::string::npos) << dir_id.error().message;
}

TEST(IdentityFile, NoFileAndNoTokenSendsNothing) {
  TempDir dir;
  Args args;
  args.identity_file = dir / "missing/id.json";
  auto client = HttpClient::create();
  Result<Identity> id = load_or_register(**client, "http://127.0.0.1:9", args, Hardware{}, {"cpu"});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message, "Enrollment token required for first registration");
  // The failed call must not leave behind even the parent directory.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Enrolment, BodyBytes) {
  Args args;
  args.name = "rig <7> \"α\"\t";
  Hardware hw;
  hw.cpu_cores = 16;
  hw.memory_bytes = 68719476736u;
  hw.gpu_vendor = "NVIDIA";
  hw.gpu_model = "NVIDIA GeForce RTX 4090";
  hw.gpu_vram_bytes = 25757220864u;
  hw.gpu_driver = "550.54.14";
  hw.cuda_version = "Build cuda_12.4.r12.4/compiler.34097967_0";
  // Members come out in alphabetical order, while capabilities keep the order given. Both byte
  // counts exceed 32 bits and must appear in full. In the name, the angle brackets and the α stay
  // as they are; the quotes and the tab are escaped.
  EXPECT_EQ(registration_body(args, hw, {"cpu", "sha256_batch", "vector_add_f32", "gpu"}),
            R"({"capabilities":["cpu","sha256_batch","vector_add_f32","gpu"],"cpu_cores":16,)"
            R"("cuda_version":"Build cuda_12.4.r12.4/compiler.34097967_0",)"
            R"("gpu_driver":"550.54.14","gpu_model":"NVIDIA GeForce RTX 4090",)"
            R"("gpu_vendor":"NVIDIA","gpu_vram_bytes":25757220864,"memory_bytes":68719476736,)"
            R"("name":"rig <7> \"α\"\t"})");
  // Unset values are still sent, as empty strings or zeros, except that the core count defaults to
  // 1 and the name to vorn-node.
  EXPECT_EQ(registration_body(Args{}, Hardware{}, {"cpu"}),
            R"({"capabilities":["cpu"],"cpu_cores":1,"cuda_version":"","gpu_driver":"",)"
            R"("gpu_model":"","gpu_vendor":"","gpu_vram_bytes":0,"memory_bytes":0,)"
            R"("name":"vorn-node"})");
}

}  // namespace
}  // namespace vorn::worker

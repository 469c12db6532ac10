/*
 * Checks how the command line and the environment's token become settings or an immediate exit.
 * parse_args takes the arguments, program name first, and the token variable as a pointer that is
 * null when unset. It returns a variant: Args to run with, or CliExit with a status and the text
 * for each output stream. Help and version exit with 0 and fill out, errors exit with 2 and fill
 * err. An automatic slot count stays a marker in Args until slot_count resolves it against the
 * hardware.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "agent.h"
#include "vorn/build_info.h"

namespace vorn::worker {
namespace {

// Puts a program path in front, as the system does, so that the options under test start at index
// 1.
std::vector<std::string> argv_of(std::initializer_list<std::string> rest) {
  std::vector<std::string> argv = {"/opt/vorn/bin/vorn-worker"};
  argv.insert(argv.end(), rest);
  return argv;
}

TEST(CommandLine, DefaultsWithoutArguments) {
  auto parsed = parse_args(argv_of({}), nullptr);
  // Stops here if the parser chose to exit, since std::get on the wrong alternative throws and
  // would hide the reason.
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  const Args& a = std::get<Args>(parsed);
  EXPECT_EQ(a.coordinator, "http://localhost:8080");
  EXPECT_EQ(a.name, "vorn-node");
  // Absent is distinct from empty: an empty environment value further down gives a token that is
  // set.
  EXPECT_FALSE(a.enrollment_token.has_value());
  EXPECT_EQ(a.identity_file, "./vorn-identity.json");
  EXPECT_FALSE(a.check);
  EXPECT_EQ(a.gpu_worker, "./vorn-gpu-worker");
  EXPECT_EQ(a.grace_period, 30u);
}

TEST(CommandLine, ValuesSeparateOrJoined) {
  // Mixes the joined form, --name=value, with the separate one in a single command. The space in
  // the name survives because each argument is taken whole.
  auto parsed = parse_args(
      argv_of({"--coordinator=https://c.example", "--name", "node 7", "--identity-file",
               "/tmp/id.json", "--check", "--gpu-worker=/x/runner", "--enrollment-token", "tok"}),
      nullptr);
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  const Args& a = std::get<Args>(parsed);
  EXPECT_EQ(a.coordinator, "https://c.example");
  EXPECT_EQ(a.name, "node 7");
  EXPECT_EQ(a.identity_file, "/tmp/id.json");
  EXPECT_TRUE(a.check);
  EXPECT_EQ(a.gpu_worker, "/x/runner");
  EXPECT_EQ(a.enrollment_token, "tok");
}

TEST(CommandLine, EnrollmentTokenFromEnvironmentUnlessGiven) {
  auto from_env = parse_args(argv_of({}), "env-token");
  EXPECT_EQ(std::get<Args>(from_env).enrollment_token, "env-token");
  // Set but empty still counts as set.
  auto empty = parse_args(argv_of({}), "");
  EXPECT_EQ(std::get<Args>(empty).enrollment_token, "");
  // The command line wins over the environment.
  auto given = parse_args(argv_of({"--enrollment-token", "cli-token"}), "env-token");
  EXPECT_EQ(std::get<Args>(given).enrollment_token, "cli-token");
}

TEST(CommandLine, GracePeriodInWholeSeconds) {
  // Both ends of the range are accepted; 86401 and -1 are among the errors further down.
  for (const auto& [given, seconds] :
       std::vector<std::pair<std::string, uint32_t>>{{"0", 0}, {"45", 45}, {"86400", 86400}}) {
    auto parsed = parse_args(argv_of({"--grace-period", given}), nullptr);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << given;
    EXPECT_EQ(std::get<Args>(parsed).grace_period, seconds);
  }
}

TEST(CommandLine, SlotsACountOrAuto) {
  EXPECT_EQ(std::get<Args>(parse_args(argv_of({}), nullptr)).slots, 1u);
  // Both ends of the range, and auto, which is stored as the marker kAutoSlots because the parser
  // does not look at the hardware.
  const std::vector<std::pair<std::vector<std::string>, uint32_t>> good = {
      {{"--slots", "1"}, 1},
      {{"--slots=8"}, 8},
      {{"--slots", "1024"}, 1024},
      {{"--slots", "auto"}, kAutoSlots},

  };
  for (const auto& [given, slots] : good) {
    // Built by hand because argv_of takes an initializer list and cannot be given a vector.
    std::vector<std::string> argv = {"vorn-worker"};
    argv.insert(argv.end(), given.begin(), given.end());
    auto parsed = parse_args(argv, nullptr);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << given.back();
    EXPECT_EQ(std::get<Args>(parsed).slots, slots) << given.back();
  }
  // The number must be plain decimal digits without sign, blank, fraction, prefix or leading
  // zeros, and auto is case-sensitive. The twenty nines exceed 64 bits, so an overflowing value
  // must be refused rather than wrapped into the range.
  const std::vector<std::vector<std::string>> bad = {
      {"--slots", "0"}, {"--slots=-1"},  {"--slots=1025"},  {"--slots", "many"},
      {"--slots=Auto"}, {"--slots=007"}, {"--slots=auto8"}, {"--slots=0x8"},
      {"--slots=1.5"},  {"--slots= 4"},  {"--slots="},      {"--slots=99999999999999999999"},
  };
  for (const auto& given : bad) {
    std::vector<std::string> argv = {"vorn-worker"};
    argv.insert(argv.end(), given.begin(), given.end());
    auto parsed = parse_args(argv, nullptr);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << given.back();
    const CliExit& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 2) << given.back();
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find("expected a whole number from 1 to 1024, or auto"), std::string::npos)
        << exit.err;
    EXPECT_NE(exit.err.find("\n\nUsage: vorn-worker [OPTIONS]\n\nFor more information, try "
                            "'--help'.\n"),
              std::string::npos)
        << exit.err;
  }
  // Given twice, or without its value, as any other option.
  for (const auto& given : std::vector<std::vector<std::string>>{
           {"--slots", "2", "--slots", "3"}, {"--slots"}, {"--slots", "--check"}}) {
    // An argument that starts with dashes is not taken as a value, so --slots followed by --check
    // counts as --slots without one.
    std::vector<std::string> argv = {"vorn-worker"};
    argv.insert(argv.end(), given.begin(), given.end());
    auto parsed = parse_args(argv, nullptr);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << given.size();
    EXPECT_EQ(std::get<CliExit>(parsed).status, 2);
    EXPECT_NE(std::get<CliExit>(parsed).err.find("--slots"), std::string::npos);
  }
}

TEST(CommandLine, AutoSlotsAreOnePerCore) {
  // The first argument of make_hardware is the core count: 8 cores give 8 slots, while 4096 are
  // cut to kMaxSlots. An explicit 3 stays 3 on 8 cores.
  EXPECT_EQ(slot_count(kAutoSlots, make_hardware(8, 0, std::nullopt)), 8u);
  EXPECT_EQ(slot_count(kAutoSlots, make_hardware(1, 0, std::nullopt)), 1u);
  EXPECT_EQ(slot_count(kAutoSlots, make_hardware(4096, 0, std::nullopt)), kMaxSlots);
  EXPECT_EQ(slot_count(3, make_hardware(8, 0, std::nullopt)), 3u);
}

TEST(CommandLine, EmptyJoinedValueIsAValue) {
  // The equals sign makes the difference: --name= sets an empty name, whereas a bare --name is an
  // error.
  auto parsed = parse_args(argv_of({"--name="}), nullptr);
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  EXPECT_EQ(std::get<Args>(parsed).name, "");
}

TEST(CommandLine, HelpTextLayout) {
  // Compared as a whole, so a new option or a changed default must be entered here with its column
  // alignment.
  const std::string expected =
      "Usage: vorn-worker [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --coordinator <COORDINATOR>            [default: http://localhost:8080]\n"
      "      --name <NAME>                          [default: vorn-node]\n"
      "      --enrollment-token <ENROLLMENT_TOKEN>  [env: VORN_ENROLLMENT_TOKEN]\n"
      "      --identity-file <IDENTITY_FILE>        [default: ./vorn-identity.json]\n"
      "      --check\n"
      "      --gpu-worker <GPU_WORKER>              [default: ./vorn-gpu-worker]\n"
      "      --grace-period <GRACE_PERIOD>          [default: 30]\n"
      "      --slots <SLOTS>                        [default: 1]\n"
      "  -h, --help                                 Print help\n";
  // A valid option stands before the flag, so help must also work when it is not the first
  // argument.
  for (const char* flag : {"-h", "--help"}) {
    // The token's value never shows, whether it is set or not.
    auto parsed = parse_args(argv_of({"--name", "x", flag}), "very-secret-token");
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << flag;
    const CliExit& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, expected);
    EXPECT_EQ(exit.err, "");
  }
}

// "--version" wherever it stands among valid arguments; never in the help.
TEST(CommandLine, VersionNamesTheBuild) {
  EXPECT_EQ(build_version(), VORN_PROJECT_VERSION);
  const std::string rev(build_revision());
  // Accepts unknown, or 12 lowercase hex digits with an optional -dirty. The search finds nothing
  // in pure hex and returns the largest size; with the suffix it stops at the dash, index 12. A
  // wrong character at index 3 would give 3 and fail.
  EXPECT_TRUE(rev == "unknown" || ((rev.size() == 12 || rev == rev.substr(0, 12) + "-dirty") &&
                                   rev.find_first_not_of("0123456789abcdef") >= 12))
      << rev;
  const std::string expected =
      "vorn-worker " VORN_PROJECT_VERSION " (revision " + std::string(build_revision()) + ")\n";
  for (const auto& rest : std::vector<std::vector<std::string>>{
           {"--version"}, {"--name", "x", "--version"}, {"--version", "--check"}}) {
    std::vector<std::string> argv = {"vorn-worker"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    auto parsed = parse_args(argv, "token");
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << rest.back();
    const CliExit& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, expected);
    EXPECT_EQ(exit.err, "");
  }
  // The help ends the run with its own text, in which the version option is left out on purpose.
  auto help = parse_args({"vorn-worker", "--help"}, nullptr);
  EXPECT_EQ(std::get<CliExit>(help).out.find("version"), std::string::npos);
}

TEST(CommandLine, ErrorsExitTwoWithUsageAndHint) {
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  };
  // Each entry pairs a faulty command with the part its message must contain, mostly the option or
  // the offending value. In the UTF-8 cases 0xff cannot occur at all, and 0xc3 opens a two-byte
  // sequence that 0x28 does not continue.
  const std::vector<Case> cases = {
      {{"--version=1"}, "'1'"},
      {{"--check=true"}, "--check"},
      {{"--check=x"}, "'x'"},
      {{"--help=1"}, "'1'"},
      {{"--check", "--check"}, "--check"},
      {{"--name"}, "--name"},
      {{"--name", "--check"}, "--name <NAME>"},
      {{"--name", "a", "--name", "b"}, "--name"},
      {{"--name=a", "--name=b"}, "--name"},
      {{"--enrollment-token", "a", "--enrollment-token=b"}, "--enrollment-token"},
      {{"positional"}, "positional"},
      {{"-x"}, "-x"},
      {{"--name", "bad\xff"}, "UTF-8"},
      {{"--coordinator=\xc3\x28"}, "UTF-8"},
      {{"--grace-period", "soon"}, "--grace-period"},
      {{"--grace-period=-1"}, "--grace-period"},
      {{"--grace-period=86401"}, "from 0 to 86400"},
      {{"--grace-period=0x10"}, "from 0 to 86400"},
      {{"--grace-period=1.5"}, "from 0 to 86400"},
      {{"--grace-period= 5"}, "from 0 to 86400"},
      {{"--grace-period", "1", "--grace-period", "2"}, "--grace-period"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"vorn-worker"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto parsed = parse_args(argv, nullptr);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << c.args[0];
    const CliExit& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 2) << c.args[0];
    // Error text belongs on the error stream, so that a script reading standard output does not
    // take it for a result.
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err.rfind("error: ", 0), 0u) << exit.err;
    EXPECT_NE(exit.err.find(c.message_part), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("\n\nUsage: vorn-worker [OPTIONS]\n\nFor more information, try "
                            "'--help'.\n"),
              std::string::npos)
        << exit.err;
  }
}

TEST(CommandLine, PathsAcceptAnyBytesButTokenFromEnvMustBeText) {
  // File names on the platform are byte strings, so 0xff passes through unchanged here although it
  // is refused in a name.
  auto paths = parse_args(
      {"vorn-worker", "--identity-file", "id\xff.json", "--gpu-worker", "run\xfe"}, nullptr);
  ASSERT_TRUE(std::holds_alternative<Args>(paths));
  EXPECT_EQ(std::get<Args>(paths).identity_file, "id\xff.json");

  // The bytes are checked because this token would be used; the error appears even though no
  // option was given.
  auto bad_env = parse_args({"vorn-worker"}, "tok\xff");
  ASSERT_TRUE(std::holds_alternative<CliExit>(bad_env));
  EXPECT_EQ(std::get<CliExit>(bad_env).status, 2);
  // A token on the command line replaces the unreadable one; the option's
  // name given as another option's value does not.
  auto replaced = parse_args({"vorn-worker", "--enrollment-token", "ok"}, "tok\xff");
  ASSERT_TRUE(std::holds_alternative<Args>(replaced));
  EXPECT_EQ(std::get<Args>(replaced).enrollment_token, "ok");
  // Here --enrollment-token is the value of --name, so the environment's token is still needed and
  // still unreadable. A plain search of the arguments for the option's name would get this wrong.
  auto as_value = parse_args({"vorn-worker", "--name=--enrollment-token"}, "tok\xff");
  ASSERT_TRUE(std::holds_alternative<CliExit>(as_value));
  EXPECT_EQ(std::get<CliExit>(as_value).status, 2);
}

}  // namespace
}  // namespace vorn::worker

#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn/build_info.h"
#include "vorn/numbers.h"
#include "vorn/text.h"

namespace vorn::worker {
namespace {

constexpr const char* kTokenEnv = "VORN_ENROLLMENT_TOKEN";
constexpr const char* kVersionFlag = "--version";
constexpr const char* kNotUtf8 = "invalid UTF-8 was detected in one or more arguments";

std::string program_name(const std::string& argv0) {
  size_t slash = argv0.rfind('/');
  std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  return name.empty() ? "vorn-worker" : name;
}

std::string usage_line(const std::string& program) {
  return "Usage: " + program + " [OPTIONS]";
}

// CLI11's help, laid out as this program's help must be: the usage line, the
// option lines in one column without trailing blanks, and "[default: ...]"
// from each option's captured default where there is no description.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    return make_usage(app, name) + make_groups(app, mode);
  }
  std::string make_usage(const CLI::App*, std::string name) const override {
    return usage_line(name) + "\n";
  }
  std::string make_option_name(const CLI::Option* opt, bool) const override {
    const std::vector<std::string>& shorts = opt->get_snames();
    return (shorts.empty() ? "      " : "  -" + shorts.front() + ", ") + "--" +
           opt->get_lnames().front();
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    return opt->get_expected_max() == 0 ? "" : " <" + opt->get_type_name() + ">";
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    if (!opt->get_description().empty()) return opt->get_description();
    return opt->get_default_str().empty() ? "" : "[default: " + opt->get_default_str() + "]";
  }
  std::string make_option(const CLI::Option* opt, bool positional) const override {
    std::string line = make_option_name(opt, positional) + make_option_opts(opt);
    const std::string desc = make_option_desc(opt);
    if (!desc.empty()) line += std::string(column_width_ - line.size(), ' ') + desc;
    return line + "\n";
  }

  // Sets the description column two blanks after the longest option.
  void fit(const CLI::App& app) {
    size_t width = 0;
    for (const CLI::Option* opt : app.get_options()) {
      width = std::max(width, make_option_name(opt, false).size() + make_option_opts(opt).size());
    }
    column_width(width + 2);
  }
};

CliExit usage_error(const std::string& program, const std::string& message) {
  CliExit exit;
  exit.status = 2;
  exit.err = "error: " + message + "\n\n" + usage_line(program) +
             "\n\nFor more information, try '--help'.\n";
  return exit;
}

// What CLI11 accepts but this program refuses, settled before CLI11 sees the
// arguments: a value joined to a flag (CLI11 reads "--check=true" as an
// override), an option followed by another option instead of its value
// (CLI11 takes that as the value), and "--name=" (an empty value; CLI11 would
// take the next argument instead). "--version" is taken out here and sets
// `version`: it stays out of CLI11's help, whose text is fixed.
std::variant<std::vector<std::string>, std::string> prepare(const CLI::App& app,
                                                            const std::vector<std::string>& argv,
                                                            bool* version) {
  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      args.insert(args.end(), argv.begin() + static_cast<long>(i), argv.end());
      break;
    }
    const size_t eq = arg.find('=');
    const std::string flag = arg.substr(0, eq);
    const CLI::Option* opt = arg.rfind("--", 0) == 0 ? app.get_option_no_throw(flag) : nullptr;
    if (flag == kVersionFlag) {
      if (eq != std::string::npos) {
        return "unexpected value '" + arg.substr(eq + 1) + "' for '" + flag +
               "' found; no more were expected";
      }
      *version = true;
      continue;
    }
    if (opt == nullptr) {
      args.push_back(arg);
      continue;
    }
    if (opt->get_expected_max() == 0) {
      if (eq != std::string::npos) {
        return "unexpected value '" + arg.substr(eq + 1) + "' for '" + flag +
               "' found; no more were expected";
      }
      args.push_back(arg);
      continue;
    }
    if (eq != std::string::npos) {
      args.push_back(flag);
      args.push_back(arg.substr(eq + 1));
      continue;
    }
    args.push_back(arg);
    if (i + 1 < argv.size()) {
      const std::string& next = argv[i + 1];
      if (next.size() > 1 && next[0] == '-') {
        return "a value is required for '" + flag + " <" + opt->get_type_name() +
               ">' but none was supplied";
      }
      args.push_back(next);
      ++i;
    }
  }
  return args;
}

}  // namespace

std::variant<Args, CliExit> parse_args(const std::vector<std::string>& argv,
                                       const char* env_token) {
  const std::string program = program_name(argv.empty() ? "" : argv[0]);
  Args args;
  // The token's variable is read by the caller, once, and passed in: main
  // takes it out of the environment before any thread starts, so CLI11's
  // envname, which reads the environment at parse time, cannot serve.
  if (env_token != nullptr) args.enrollment_token = std::string(env_token);

  CLI::App app("", program);
  app.set_help_flag();  // added again last, where the help lists it
  const auto utf8 = [](const std::string& value) {
    return is_valid_utf8(value) ? std::string() : std::string(kNotUtf8);
  };
  std::string token;
  app.add_option("--coordinator", args.coordinator)
      ->type_name("COORDINATOR")
      ->check(utf8)
      ->capture_default_str();
  app.add_option("--name", args.name)->type_name("NAME")->check(utf8)->capture_default_str();
  CLI::Option* token_opt = app.add_option("--enrollment-token", token)
                               ->type_name("ENROLLMENT_TOKEN")
                               ->check(utf8)
                               ->description(std::string("[env: ") + kTokenEnv + "]");
  app.add_option("--identity-file", args.identity_file)
      ->type_name("IDENTITY_FILE")
      ->capture_default_str();
  app.add_flag("--check", args.check)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--gpu-worker", args.gpu_worker)->type_name("GPU_WORKER")->capture_default_str();
  // Read as text and checked here: CLI11's own integer reading also takes
  // forms such as "0x1e".
  std::string grace = std::to_string(args.grace_period);
  app.add_option("--grace-period", grace)
      ->type_name("GRACE_PERIOD")
      ->check([](const std::string& value) {
        const std::optional<uint64_t> seconds = parse_uint64(value);
        return seconds && *seconds <= kMaxGracePeriod
                   ? std::string()
                   : "expected whole seconds from 0 to " + std::to_string(kMaxGracePeriod);
      })
      ->capture_default_str();
  std::string slots = std::to_string(args.slots);
  app.add_option("--slots", slots)
      ->type_name("SLOTS")
      ->check([](const std::string& value) {
        if (value == "auto") return std::string();
        const std::optional<uint64_t> n = parse_uint64(value);
        return n && *n >= 1 && *n <= kMaxSlots
                   ? std::string()
                   : "expected a whole number from 1 to " + std::to_string(kMaxSlots) + ", or auto";
      })
      ->capture_default_str();
  app.set_help_flag("-h,--help", "Print help");
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->fit(app);
  app.formatter(formatter);

  bool version = false;
  auto prepared = prepare(app, argv, &version);
  if (auto* message = std::get_if<std::string>(&prepared)) return usage_error(program, *message);
  std::vector<std::string> rest = std::get<std::vector<std::string>>(std::move(prepared));

  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    CliExit exit;
    exit.out = app.help();
    return exit;
  } catch (const CLI::ParseError& e) {
    return usage_error(program, e.what());
  }
  if (version) {
    CliExit exit;
    exit.out = "vorn-worker " + std::string(build_version()) + " (revision " +
               std::string(build_revision()) + ")\n";
    return exit;
  }
  args.grace_period = static_cast<uint32_t>(*parse_uint64(grace));
  args.slots = slots == "auto" ? kAutoSlots : static_cast<uint32_t>(*parse_uint64(slots));
  if (token_opt->count() > 0) {
    args.enrollment_token = token;
  } else if (args.enrollment_token && !is_valid_utf8(*args.enrollment_token)) {
    return usage_error(program, kNotUtf8);
  }
  return args;
}

}  // namespace vorn::worker

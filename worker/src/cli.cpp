#include "cli.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string_view>

#include "vorn/text.h"

namespace vorn::worker {
namespace {

constexpr const char* kTokenEnv = "VORN_ENROLLMENT_TOKEN";
constexpr const char* kNotUtf8 = "invalid UTF-8 was detected in one or more arguments";

// The options in the order of the help text.
struct OptionSpec {
  const char* flag;
  const char* value_name;     // nullptr for a flag
  const char* default_value;  // nullptr when there is none
  const char* env;            // nullptr when there is none
};

constexpr OptionSpec kOptions[] = {
    {"--coordinator", "COORDINATOR", "http://localhost:8080", nullptr},
    {"--name", "NAME", "vorn-node", nullptr},
    {"--enrollment-token", "ENROLLMENT_TOKEN", nullptr, kTokenEnv},
    {"--identity-file", "IDENTITY_FILE", "./vorn-identity.json", nullptr},
    {"--check", nullptr, nullptr, nullptr},
    {"--gpu-worker", "GPU_WORKER", "./vorn-gpu-worker", nullptr},
};

const OptionSpec* find_option(std::string_view flag) {
  for (const OptionSpec& o : kOptions) {
    if (flag == o.flag) return &o;
  }
  return nullptr;
}

std::string program_name(const std::string& argv0) {
  size_t slash = argv0.rfind('/');
  std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  return name.empty() ? "vorn-worker" : name;
}

std::string usage_line(const std::string& program) {
  return "Usage: " + program + " [OPTIONS]";
}

// Renders the help from the option table in this program's layout rather than
// CLI11's own.
class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    return help_text(app->get_name());
  }
};

CliExit usage_error(const std::string& program, const std::string& message) {
  CliExit exit;
  exit.status = 2;
  exit.err = "error: " + message + "\n\n" + usage_line(program) +
             "\n\nFor more information, try '--help'.\n";
  return exit;
}

// CLI11 is looser than this program's rules in a few places; settle those
// first: values for --check or --help, --check twice, an option followed by another
// option instead of its value, and an empty value joined with '='.
std::variant<std::vector<std::string>, std::string> prepare(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  int checks = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      args.insert(args.end(), argv.begin() + static_cast<long>(i), argv.end());
      break;
    }
    size_t eq = arg.find('=');
    std::string_view flag = std::string_view(arg).substr(0, eq);
    if (flag == "--help" && eq != std::string::npos) {
      return "unexpected value '" + arg.substr(eq + 1) +
             "' for '--help' found; no more were expected";
    }
    const OptionSpec* spec = arg.rfind("--", 0) == 0 ? find_option(flag) : nullptr;
    if (spec == nullptr) {
      args.push_back(arg);
      continue;
    }
    if (spec->value_name == nullptr) {
      if (eq != std::string::npos) {
        return "unexpected value '" + arg.substr(eq + 1) + "' for '" + std::string(flag) +
               "' found; no more were expected";
      }
      if (++checks > 1)
        return "the argument '" + std::string(flag) + "' cannot be used multiple times";
      args.push_back(arg);
      continue;
    }
    if (eq != std::string::npos) {
      // CLI11 takes "--name=" as a missing value; it is an empty one.
      args.push_back(std::string(flag));
      args.push_back(arg.substr(eq + 1));
      continue;
    }
    args.push_back(arg);
    if (i + 1 < argv.size()) {
      const std::string& next = argv[i + 1];
      if (next.size() > 1 && next[0] == '-') {
        return "a value is required for '" + std::string(flag) + " <" + spec->value_name +
               ">' but none was supplied";
      }
      args.push_back(next);
      ++i;
    }
  }
  return args;
}

}  // namespace

std::string help_text(const std::string& program) {
  struct Line {
    std::string spec, help;
  };
  std::vector<Line> lines;
  for (const OptionSpec& o : kOptions) {
    Line line{std::string("      ") + o.flag, ""};
    if (o.value_name) line.spec += std::string(" <") + o.value_name + ">";
    if (o.default_value) line.help = std::string("[default: ") + o.default_value + "]";
    if (o.env) line.help = std::string("[env: ") + o.env + "]";
    lines.push_back(line);
  }
  lines.push_back({"  -h, --help", "Print help"});

  size_t width = 0;
  for (const Line& l : lines) width = std::max(width, l.spec.size());
  std::string out = usage_line(program) + "\n\nOptions:\n";
  for (const Line& l : lines) {
    out += l.spec;
    if (!l.help.empty()) out += std::string(width - l.spec.size() + 2, ' ') + l.help;
    out += "\n";
  }
  return out;
}

std::variant<Args, CliExit> parse_args(const std::vector<std::string>& argv,
                                       const char* env_token) {
  const std::string program = program_name(argv.empty() ? "" : argv[0]);
  Args args;
  // The environment is read once, while the option table is built.
  if (env_token != nullptr) args.enrollment_token = std::string(env_token);

  CLI::App app("", program);
  app.formatter(std::make_shared<HelpFormatter>());
  const auto utf8 = [](const std::string& value) {
    return is_valid_utf8(value) ? std::string() : std::string(kNotUtf8);
  };
  std::string token;
  app.add_option("--coordinator", args.coordinator)->type_name("COORDINATOR")->check(utf8);
  app.add_option("--name", args.name)->type_name("NAME")->check(utf8);
  CLI::Option* token_opt =
      app.add_option("--enrollment-token", token)->type_name("ENROLLMENT_TOKEN")->check(utf8);
  app.add_option("--identity-file", args.identity_file)->type_name("IDENTITY_FILE");
  app.add_flag("--check", args.check);
  app.add_option("--gpu-worker", args.gpu_worker)->type_name("GPU_WORKER");

  auto prepared = prepare(argv);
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
  if (token_opt->count() > 0) {
    args.enrollment_token = token;
  } else if (args.enrollment_token && !is_valid_utf8(*args.enrollment_token)) {
    return usage_error(program, kNotUtf8);
  }
  return args;
}

}  // namespace vorn::worker

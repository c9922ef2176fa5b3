// The wrapper's command line: the run configuration, the option table, the scan of the argument
// words, and the bytes of the help and of command-line errors.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/environment.h"
#include "lib/nats/defaults.h"

namespace kelvo {

// The options of one run.
struct Config {
  std::string ServerURL{kDefaultServerURL};
  std::string ClusterID{kDefaultClusterID};
  std::string Subject;            // empty: the run derives it
  std::vector<std::string> Wait;  // channels, in the order given
  std::string Durable;            // empty: the client identifier serves
  bool Help = false;
};

// Where an option's value goes; the kind of value follows from the field's type: a text is
// stored, a list is appended to, a boolean is set by the boolean rule.
using OptionField =
    std::variant<std::string Config::*, std::vector<std::string> Config::*, bool Config::*>;

struct Option {
  std::vector<std::string_view> Short;  // "-s"
  std::vector<std::string_view> Long;   // "--server"
  OptionField Field;
  std::string_view Usage;
  // Shown in the help; a "$NAME" default is taken from that environment variable when it is set
  // and not empty, unless the option is given.
  std::optional<std::string_view> Default;
};

// The wrapper's options, in the order of the help.
std::span<const Option> OptionTable();

// A piece of text with the emphasis it carries on a terminal.
enum class Style { Plain, Bold, Red, Grey };
struct Span {
  Style style = Style::Plain;
  std::string text;
};
using StyledText = std::vector<Span>;

std::string Render(const StyledText& text, bool colour);

// A malformed command line.
struct UsageError {
  StyledText Text;
  std::string String() const { return Render(Text, false); }
};

struct HelpRequest {};

struct Invocation {
  kelvo::Config Config;
  std::vector<std::string> Words;  // the command line of the job
};

using ParseOutcome = std::variant<Invocation, HelpRequest, UsageError>;

// Scans the argument words (without the program's own name) against the table.
ParseOutcome Parse(std::span<const std::string> words, const Environment& env,
                   std::span<const Option> table = OptionTable());

// The help, laid out from the table.
std::string HelpText(bool colour, std::span<const Option> table = OptionTable());

// The whole line for standard error: "ERR! ", the error, a newline.
std::string ErrorLine(const UsageError& error, bool colour);

// Colour is used when a query of standard output's terminal attributes succeeds.
bool StdoutIsTerminal();

inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsage = 1;

}  // namespace kelvo

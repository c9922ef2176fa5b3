/*
 * Turns the words of a command line into a Config and the words left over, and words the help and
 * the errors. Parse first takes defaults from the environment, then lets a Scanner overwrite them,
 * so the command line wins. A table of options steers both parsing and help: the type of the
 * Config member an entry points to decides whether it is a switch, a single text or a list.
 * Messages stay styled spans until Render, which either adds the colour codes or drops the styles.
 */
#include "cmd/kelvo/cli.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <expected>

#include "lib/text/ascii.h"
#include "lib/text/split.h"
#include "lib/text/utf8.h"

namespace kelvo {
namespace {

// A default that begins with a dollar sign names an environment variable; the help prints it as
// written. Names keep their dashes, since lookups compare them whole.
const std::vector<Option> kOptions = {
    {{"-s"}, {"--server"}, &Config::ServerURL, "URL of the NATS server", "$NATS_URL"},
    {{"-c"},
     {"--clusterID"},
     &Config::ClusterID,
     "Cluster ID of the NATS Streaming server",
     "$NATS_CLUSTER_ID"},
    {{"-S"}, {"--subject"}, &Config::Subject, "Reporting subject", std::nullopt},
    // "on given channel", without an article: the help's bytes are fixed, and scripts compare them.
    {{"-w"},
     {"--wait"},
     &Config::Wait,
     "wait for a success event on given channel before starting the command",
     std::nullopt},
    {{"-n"}, {"--name"}, &Config::Durable, "persistent client name for event replay", std::nullopt},
    {{"-h"}, {"--help"}, &Config::Help, "display help information", std::nullopt},
};

bool isBoolean(const Option& option) {
  return std::holds_alternative<bool Config::*>(option.Field);
}

bool hasName(const std::vector<std::string_view>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Returns a pointer into the table, or null, so the table must outlive the result. The first entry
// with the name wins.
const Option* findOption(std::span<const Option> table, std::string_view name) {
  for (const Option& option : table) {
    if (hasName(option.Short, name) || hasName(option.Long, name)) return &option;
  }
  return nullptr;
}

const Option* findShort(std::span<const Option> table, std::string_view name) {
  for (const Option& option : table) {
    if (hasName(option.Short, name)) return &option;
  }
  return nullptr;
}

// Stores a text value: a text field keeps the last one, a list collects them all.
void storeText(Config& config, const Option& option, std::string value) {
  // The alternative held by Field picks the way of storing; a boolean option matches neither
  // branch and is left alone.
  if (auto* text = std::get_if<std::string Config::*>(&option.Field)) {
    config.*(*text) = std::move(value);
  } else if (auto* list = std::get_if<std::vector<std::string> Config::*>(&option.Field)) {
    (config.*(*list)).push_back(std::move(value));
  }
}

void setBoolean(Config& config, const Option& option, bool value) {
  // std::get throws when the field is not boolean, so callers test isBoolean first.
  config.*std::get<bool Config::*>(option.Field) = value;
}

UsageError undefinedOption(std::string_view name) {
  return {{{Style::Plain, "undefined option "}, {Style::Bold, std::string(name)}}};
}

// Reads the whole text as a signed decimal number: "+5" is true, "0" and "-0" are false, and "5x"
// is no answer.
std::optional<bool> decimalTruth(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars takes no leading plus, so it was cut off by hand; without this test "+-5" would
    // then pass as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, number);
  // Covers text without digits, a number beyond 64 bits, and anything left after the digits.
  if (ec != std::errc{} || at != end) return std::nullopt;
  return number != 0;
}

// Case does not matter, and the error quotes the value in lower case. An empty value, as in
// --help=, means true.
std::expected<bool, UsageError> booleanValue(std::string_view name, std::string_view value) {
  const std::string lower = text::ToLower(value);
  static constexpr std::string_view yes[] = {"true", "yes", "y", ""};
  static constexpr std::string_view no[] = {"false", "none", "no", "not", "n"};
  if (std::ranges::find(yes, lower) != std::end(yes)) return true;
  if (std::ranges::find(no, lower) != std::end(no)) return false;
  if (auto truth = decimalTruth(lower)) return *truth;
  // "couldn't converted" is not a slip: peers and scripts match this text byte for byte.
  return std::unexpected(
      UsageError{{{Style::Plain, "parameter "},
                  {Style::Bold, std::string(name)},
                  {Style::Plain, " invalid: `" + lower + "' couldn't converted to a "},
                  {Style::Bold, "bool"}}});
}

// Declared "$NAME" defaults of text options, taken from the environment when set and not empty.
void applyEnvironment(Config& config, std::span<const Option> table, const Environment& env) {
  for (const Option& option : table) {
    auto* text = std::get_if<std::string Config::*>(&option.Field);
    // Only text options are filled here, and only from a default that names a variable; any other
    // default is not stored.
    if (text == nullptr || !option.Default || !option.Default->starts_with('$')) continue;
    // The dollar sign is dropped for the lookup: "$NATS_URL" asks for NATS_URL.
    auto value = env(option.Default->substr(1));
    if (value && !value->empty()) config.*(*text) = std::move(*value);
  }
}

// Reads the words once from left to right. next_ already points past the current word when word()
// runs, so that an option can take the following word as its value. The result is moved out at the
// end, so a Scanner serves for one Run.
class Scanner {
 public:
  Scanner(std::span<const std::string> words, std::span<const Option> table, Config config)
      : words_(words), table_(table) {
    result_.Config = std::move(config);
  }

  ParseOutcome Run() {
    while (next_ < words_.size()) {
      if (auto error = word(words_[next_++])) return std::move(*error);
    }
    // Looked at only after the last word, so a usage error anywhere on the line takes precedence
    // over a request for help.
    if (result_.Config.Help) return HelpRequest{};
    return std::move(result_);
  }

 private:
  std::optional<UsageError> word(const std::string& word) {
    if (!word.starts_with('-')) {
      // A plain word does not end the options: those after it are still read as kelvo's own. A
      // command with dashes of its own needs "--" before it.
      result_.Words.push_back(word);
      return std::nullopt;
    }
    if (word == "-") return UsageError{{{Style::Plain, "unexpected single dash"}}};
    if (word == "--") {
      result_.Words.insert(result_.Words.end(), words_.begin() + next_, words_.end());
      // Ends the loop in Run, as the rest has been copied unread.
      next_ = words_.size();
      return std::nullopt;
    }
    const std::size_t equals = word.find('=');
    const std::string_view name = std::string_view(word).substr(0, equals);
    // Stays unset without an equals sign, which differs from the empty value of "-s=": unset lets
    // a text option take the next word.
    std::optional<std::string_view> attached;
    if (equals != std::string::npos) attached = std::string_view(word).substr(equals + 1);

    // Catches words such as "-=x". Past this point the name would reach group() with no letters
    // left and be accepted without a word.
    if (name == "-") return undefinedOption(name);
    if (const Option* option = findOption(table_, name)) return named(*option, name, attached);
    if (name.starts_with("--")) return undefinedOption(name);
    // A value written directly after a short name: "-sabc" stores "abc". It is cut from the whole
    // word, not from the name, so "-sa=b" keeps "a=b".
    if (const Option* option = findShort(table_, std::string_view(word).substr(0, 2));
        option != nullptr && !isBoolean(*option)) {
      storeText(result_.Config, *option, word.substr(2));
      return std::nullopt;
    }
    return group(name.substr(1));
  }

  std::optional<UsageError> named(const Option& option, std::string_view name,
                                  std::optional<std::string_view> attached) {
    if (isBoolean(option)) {
      // A switch never takes the next word: in "-h no" the "no" is a plain word. Only "-h=no"
      // turns it off.
      if (!attached) {
        setBoolean(result_.Config, option, true);
        return std::nullopt;
      }
      auto value = booleanValue(name, *attached);
      if (!value) return std::move(value.error());
      setBoolean(result_.Config, option, *value);
      return std::nullopt;
    }
    std::string value;
    if (attached) {
      // An attached value may begin with a dash, but a separate word may not, because it is read
      // as the next option. With neither, an empty text is stored, replacing even a value from the
      // environment.
      value = *attached;
    } else if (next_ < words_.size() && !words_[next_].starts_with('-')) {
      value = words_[next_++];
    }
    storeText(result_.Config, option, std::move(value));
    return std::nullopt;
  }

  // Short options written together, as in -hh; only boolean ones can be grouped.
  std::optional<UsageError> group(std::string_view letters) {
    while (!letters.empty()) {
      // A whole character, so that the error names what was typed.
      const std::size_t length = text::CharacterLength(letters);
      const std::string name = "-" + std::string(letters.substr(0, length));
      letters.remove_prefix(length);
      const Option* option = findShort(table_, name);
      // Switches set earlier in the group do no harm here, since Run returns the error without the
      // config.
      if (option == nullptr) return undefinedOption(name);
      if (!isBoolean(*option)) {
        // The wording ("but -s not") is fixed: scripts match the error line byte for byte.
        return UsageError{{{Style::Plain, "each fold option should be boolean, but "},
                           {Style::Bold, name},
                           {Style::Plain, " not"}}};
      }
      setBoolean(result_.Config, *option, true);
    }
    return std::nullopt;
  }

  std::span<const std::string> words_;
  std::span<const Option> table_;
  std::size_t next_ = 0;
  Invocation result_;
};

// Counts two more per name for the separator ", ", the last name included, so "-s" alone takes 4
// columns.
std::size_t fieldWidth(const std::vector<std::string_view>& names) {
  std::size_t width = 0;
  for (std::string_view name : names) width += name.size() + 2;
  return width;
}

std::size_t longWidth(const Option& option) {
  // The 3 stands for the "[=" and "]" around a default: "--server" with "$NATS_URL" takes 10 + 12
  // = 22 columns.
  return fieldWidth(option.Long) + (option.Default ? option.Default->size() + 3 : 0);
}

// The parameters of the terminal's escape sequences for text style. Render does not ask for Plain,
// so the empty text is a fallback.
std::string_view code(Style style) {
  switch (style) {
    case Style::Bold:
      return "1";
    case Style::Red:
      return "31";
    case Style::Grey:
      return "90";
    case Style::Plain:
      break;
  }
  return "";
}

}  // namespace

// The table is built when the program starts, so initialisers of static objects in other files
// must not rely on it.
std::span<const Option> OptionTable() {
  return kOptions;
}

std::string Render(const StyledText& text, bool colour) {
  std::string out;
  for (const Span& span : text) {
    if (!colour || span.style == Style::Plain) {
      out += span.text;
      continue;
    }
    out += "\x1b[";
    out += code(span.style);
    out += "m";
    out += span.text;
    // Reset after each styled span, so that no style runs on into the next one.
    out += "\x1b[0m";
  }
  return out;
}

ParseOutcome Parse(std::span<const std::string> words, const Environment& env,
                   std::span<const Option> table) {
  Config config;
  // Has to come before the scan, or the environment would overwrite what was typed.
  applyEnvironment(config, table, env);
  return Scanner(words, table, std::move(config)).Run();
}

std::string HelpText(bool colour, std::span<const Option> table) {
  // A first pass finds the widest entry of each column, because the padding of the first line
  // depends on all of them. As both passes use the same table, the unsigned subtractions below
  // cannot wrap.
  std::size_t shortColumn = 0;
  std::size_t longColumn = 0;
  for (const Option& option : table) {
    shortColumn = std::max(shortColumn, fieldWidth(option.Short));
    longColumn = std::max(longColumn, longWidth(option));
  }
  StyledText help = {{Style::Bold, "Options"}, {Style::Plain, ":\n\n"}};
  for (const Option& option : table) {
    const std::string shorts = text::Join(option.Short, ", ");
    std::string longs = text::Join(option.Long, ", ");
    help.push_back(
        {Style::Plain, std::string(shortColumn - shorts.size(), ' ') + shorts + ", " + longs});
    // Follows the width printed so far. For --server that is 8 + 12 = 20, and with --clusterID
    // setting the column at 32, 12 spaces follow. Escape codes are added only in Render and do not
    // disturb the count.
    std::size_t used = longs.size();
    if (option.Default) {
      help.push_back({Style::Grey, "[=" + std::string(*option.Default) + "]"});
      used += option.Default->size() + 3;
    }
    help.push_back({Style::Plain,
                    std::string(longColumn - used, ' ') + " " + std::string(option.Usage) + "\n"});
  }
  return Render(help, colour);
}

std::string ErrorLine(const UsageError& error, bool colour) {
  StyledText line = {{Style::Red, "ERR!"}, {Style::Plain, " "}};
  line.insert(line.end(), error.Text.begin(), error.Text.end());
  line.push_back({Style::Plain, "\n"});
  return Render(line, colour);
}

bool StdoutIsTerminal() {
  termios attributes{};
  // The call succeeds only on a terminal, so a pipe, a file or a closed output gives false. The
  // attributes themselves are not used.
  return tcgetattr(STDOUT_FILENO, &attributes) == 0;
}

}  // namespace kelvo

#include "src/server/flags.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "src/base/hex.h"

namespace server {

namespace {

enum class Id { Host, Port, Debug, Configs, Help };

struct OptDef {
  Id id;
  std::string shortName;  // one letter
  std::string longName;   // "" when there is none
  bool takesValue;
  const char* description;
  const char* expected;  // type name for conversion messages
};

// In help order. The help request comes last and wins the clash over "-h".
const OptDef kOptions[] = {
    {Id::Host, "h", "host", true, "server hostname", "string"},
    {Id::Port, "p", "port", true, "server port", "int"},
    {Id::Debug, "d", "debug", false, "debug mode", "bool"},
    {Id::Configs, "c", "", true, "config path", "[]string"},
};
const OptDef kHelp = {Id::Help, "h", "help", false, "Show this help message", ""};

constexpr std::size_t kDescColumn = 15;  // descriptions start in the 16th column

// The option's forms as the help shows them: "-p, --port", "-c".
std::string Forms(const OptDef& o) {
  std::string s = "-" + o.shortName;
  if (!o.longName.empty()) s += ", --" + o.longName;
  return s;
}

const OptDef* LookupShort(std::string_view name) {
  if (name == kHelp.shortName) return &kHelp;
  for (const OptDef& o : kOptions) {
    if (o.shortName == name) return &o;
  }
  return nullptr;
}

const OptDef* LookupLong(std::string_view name) {
  if (name == kHelp.longName) return &kHelp;
  for (const OptDef& o : kOptions) {
    if (!o.longName.empty() && o.longName == name) return &o;
  }
  return nullptr;
}

// "-x..." or "--x..." with x not a dash; "-" and "--" alone are not options.
bool IsOption(std::string_view a) {
  if (a.size() > 1 && a[0] == '-' && a[1] != '-') return true;
  return a.size() > 2 && a[0] == '-' && a[1] == '-' && a[2] != '-';
}

// The byte length of the valid UTF-8 sequence starting at s[i], 0 when none
// starts there (overlong forms and surrogates included).
std::size_t RuneLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (in(c, 0xC2, 0xDF)) return in(b(i + 1), 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return in(b(i + 1), lo, hi) && in(b(i + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(b(i + 1), lo, hi) && in(b(i + 2), 0x80, 0xBF) && in(b(i + 3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// A double-quoted string with backslash escapes (\a \b \f \n \r \t \v \\ \"
// \xHH \NNN \uHHHH \UHHHHHHHH). False when it is not well formed.
bool Unquote(std::string_view s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  s = s.substr(1, s.size() - 2);
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      // Text bytes are read as UTF-8: one that starts no valid sequence
      // stands for U+FFFD.
      std::size_t n = RuneLen(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (++i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return false;
        uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          int h = base::HexDigitValue(s[i + k]);
          if (h < 0) return false;
          v = v * 16 + uint32_t(h);
        }
        i += n;
        if (e == 'x') {
          out += char(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
          AppendUTF8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 > s.size()) return false;
          uint32_t v = uint32_t(e - '0');
          for (std::size_t k = 0; k < 2; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + uint32_t(d - '0');
          }
          if (v > 255) return false;
          i += 2;
          out += char(v);
          break;
        }
        return false;
    }
  }
  return true;
}

// A decimal integer with an optional sign; the failure's text otherwise.
std::optional<std::string> ParseInt(const std::string& s, int64_t& out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return "parsing \"" + s + "\": invalid syntax";
  // Parse with the sign so that the most negative value fits.
  std::string signed_digits = (neg ? "-" : "") + std::string(digits);
  auto r = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), out);
  if (r.ec == std::errc::result_out_of_range) return "parsing \"" + s + "\": value out of range";
  if (r.ec != std::errc() || r.ptr != signed_digits.data() + signed_digits.size()) {
    return "parsing \"" + s + "\": invalid syntax";
  }
  return std::nullopt;
}

std::string Basename(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int TerminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

class Parser {
 public:
  Parser(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // The error text, or nullopt on success; sets help_ on a help request.
  std::optional<std::string> Run() {
    while (i_ < argc_) {
      std::string arg = argv_[i_++];
      if (arg == "--") break;  // everything after it is not ours
      if (!IsOption(arg)) continue;  // operands are accepted and ignored
      std::optional<std::string> err;
      if (arg.compare(0, 2, "--") == 0) {
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
          value = name.substr(eq + 1);
          name.resize(eq);
        }
        const OptDef* o = LookupLong(name);
        if (o == nullptr) return "unknown flag `" + name + "'";
        err = Option(*o, true, value);
      } else {
        err = Short(arg.substr(1));
      }
      if (err) return err;
      if (help_) return std::nullopt;
    }
    return std::nullopt;
  }

  bool help() const { return help_; }
  Options& options() { return opts_; }

 private:
  std::optional<std::string> Short(const std::string& group) {
    // "-p=8080": an equals sign right after the first letter.
    if (group.size() >= 2 && group[1] == '=') {
      std::string letter = RuneLen(group, 0) == 1 ? group.substr(0, 1) : std::string("\xEF\xBF\xBD");
      const OptDef* o = LookupShort(letter);
      if (o == nullptr) return "unknown flag `" + letter + "'";
      return Option(*o, true, group.substr(2));
    }
    for (std::size_t i = 0; i < group.size();) {
      // A byte that starts no valid sequence is one letter, named U+FFFD.
      std::size_t n = RuneLen(group, i);
      std::string letter = n == 0 ? std::string("\xEF\xBF\xBD") : group.substr(i, n);
      if (n == 0) n = 1;
      i += n;
      const OptDef* o = LookupShort(letter);
      if (o == nullptr) return "unknown flag `" + letter + "'";
      if (!o->takesValue) {
        if (auto err = Option(*o, false, std::nullopt)) return err;
        if (help_) return std::nullopt;
        continue;
      }
      // A value glued to the group belongs to its first letter ("-p8080",
      // "-cx.json"); any later letter that takes a value must be the last
      // one and takes the next argument ("-dp 8080"), so "-dp8080" lacks one.
      if (i < group.size()) {
        if (i == n) return Option(*o, false, group.substr(i));
        return Option(*o, false, std::nullopt);
      }
      return Option(*o, true, std::nullopt);
    }
    return std::nullopt;
  }

  std::optional<std::string> Option(const OptDef& o, bool canarg,
                                    std::optional<std::string> argument) {
    if (!o.takesValue) {
      if (argument) return "bool flag `" + Forms(o) + "' cannot have an argument";
      if (o.id == Id::Help) help_ = true;
      if (o.id == Id::Debug) opts_.Debug = true;
      return std::nullopt;
    }
    std::string arg;
    if (argument) {
      arg = *argument;
    } else if (canarg && i_ < argc_) {
      arg = argv_[i_++];
      // Only the port may take a value that starts with a dash: a negative
      // number.
      bool negative_number =
          o.id == Id::Port && arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
      if (IsOption(arg) && !negative_number) {
        return "expected argument for flag `" + Forms(o) + "', but got option `" + arg + "'";
      }
      if (arg == "--") {
        return "expected argument for flag `" + Forms(o) + "', but got double dash `--'";
      }
    } else {
      return "expected argument for flag `" + Forms(o) + "'";
    }
    if (!arg.empty() && arg[0] == '"') {
      std::string unquoted;
      if (!Unquote(arg, unquoted)) return Invalid(o, "invalid syntax");
      arg = std::move(unquoted);
    }
    switch (o.id) {
      case Id::Host:
        opts_.Host = arg;
        break;
      case Id::Port: {
        int64_t v = 0;
        if (auto err = ParseInt(arg, v)) return Invalid(o, *err);
        opts_.Port = v;
        break;
      }
      case Id::Configs:
        opts_.Configs.push_back(arg);
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  static std::string Invalid(const OptDef& o, const std::string& why) {
    return "invalid argument for flag `" + Forms(o) + "' (expected " + o.expected + "): " + why;
  }

  int argc_;
  char** argv_;
  int i_ = 1;
  bool help_ = false;
  Options opts_;
};

void AppendOptionLine(std::string& out, const OptDef& o, int width) {
  std::string line = "  -" + o.shortName;
  if (!o.longName.empty()) line += ", --" + o.longName;
  if (o.takesValue) line += "=";
  if (line.size() < kDescColumn) line.append(kDescColumn - line.size(), ' ');
  else line += ' ';
  std::size_t start = line.size();
  std::size_t avail = width > int(start) ? std::size_t(width) - start : 1;
  // Word-wrap the description at the terminal's width, continuation lines
  // indented to the description column.
  std::string_view desc = o.description;
  std::size_t used = 0;
  bool first = true;
  while (!desc.empty()) {
    std::size_t sp = desc.find(' ');
    std::string_view word = desc.substr(0, sp);
    desc = sp == std::string_view::npos ? std::string_view() : desc.substr(sp + 1);
    if (word.empty()) continue;
    if (!first && used + 1 + word.size() > avail) {
      line += "\n";
      line.append(start, ' ');
      used = 0;
      first = true;
    }
    if (!first) {
      line += ' ';
      ++used;
    }
    line += word;
    used += word.size();
    first = false;
  }
  out += line;
  out += "\n";
}

}  // namespace

std::string HelpText(const std::string& program, int width) {
  std::string out = "Usage:\n  " + program + " [OPTIONS]\n\nApplication Options:\n";
  for (const OptDef& o : kOptions) AppendOptionLine(out, o, width);
  out += "\nHelp Options:\n";
  AppendOptionLine(out, kHelp, width);
  out += "\n";
  return out;
}

std::pair<Options, errors::Error> ParseFlags(int argc, char** argv) {
  Parser p(argc, argv);
  std::optional<std::string> err = p.Run();
  if (err) {
    std::string line = *err + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {Options{}, errors::Error::New(*err)};
  }
  if (p.help()) {
    std::string help = HelpText(Basename(argc > 0 && argv[0] ? argv[0] : ""), TerminalWidth());
    std::fwrite(help.data(), 1, help.size(), stdout);
    std::fflush(stdout);
    return {Options{}, errors::Error::New(help)};
  }
  return {std::move(p.options()), {}};
}

}  // namespace server

/*
 * Implements a command-line flag set. Typed values (string, bool, int64, duration) write through
 * pointers into caller storage, and a FlagSet registers them by name. It parses "-name",
 * "--name=value" and "-name value" arguments until the first non-flag or "--", and it prints a
 * usage listing. Each value's constructor stores its default in the target, so define can record
 * the default text from String() at registration. Parse records the names it sets in actual_,
 * which Changed and Visit read. interspersedFlagArgs first moves flags ahead of positional
 * arguments, so Parse also accepts flags that come after them.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <ostream>

#include "base/quote.h"
#include "base/unicode_space.h"

namespace vantle {
namespace {

// The texts the value parsers give for a malformed or out-of-range value.
constexpr std::string_view kParseError = "parse error";
// Only IntValue reports this text; parseOne appends it to its message, as in "invalid value
// "99999999999999999999" for flag -n: value out of range".
constexpr std::string_view kRangeError = "value out of range";

// Setting bit 0x20 lowercases ASCII capitals and leaves lowercase letters and digits unchanged.
// Results are only compared against letter ranges, so 'X' and 'x' match alike.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// True when the underscores of s (sign allowed, base prefix allowed) only
// ever stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // saw records the kind of the last character: '^' for the start, '0' for a digit or a base
  // prefix, '_' for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // A prefix counts as a digit, so "0x_ff" passes, while "_1" and "1__0" fail.
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", fails.
  return saw != '_';
}

enum class IntParse { kOk, kSyntax, kRange };

// Parses an unsigned integer whose base follows from its prefix ("0x", "0o",
// "0b", a leading "0" for octal, else decimal); underscores may separate digits.
IntParse ParseUintBase0(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return IntParse::kSyntax;
  const std::string_view s0 = s;
  uint64_t base = 10;
  // A lone "0" takes the octal branch and gives 0. A "0b", "0o" or "0x" with no digit after it
  // takes the same branch, so its letter is then rejected as a digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // n >= cutoff means n * base would pass 2^64; for base 10 the cutoff is 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return IntParse::kSyntax;
    }
    if (d >= base) return IntParse::kSyntax;
    if (n >= cutoff) {
      out = max;
      return IntParse::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    // n1 < n catches wrap-around of the addition, and n1 > max applies the caller's limit; either
    // way out is set to max so callers can clamp.
    if (n1 < n || n1 > max) {
      out = max;
      return IntParse::kRange;
    }
    n = n1;
  }
  // Underscore placement is checked only after the digits are valid, and on the text with its
  // prefix.
  if (underscores && !UnderscoreOK(s0)) return IntParse::kSyntax;
  out = n;
  return IntParse::kOk;
}

// Parses a signed 64-bit integer with an optional sign and a base prefix.
IntParse ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return IntParse::kSyntax;
  bool neg = false;
  std::string_view rest = s;
  if (rest[0] == '+') {
    rest.remove_prefix(1);
  } else if (rest[0] == '-') {
    neg = true;
    rest.remove_prefix(1);
  }
  uint64_t un = 0;
  IntParse r = ParseUintBase0(rest, std::numeric_limits<uint64_t>::max(), un);
  if (r == IntParse::kSyntax) return r;
  // A positive value must stay below 2^63, and a negative one may reach it: "-9223372036854775808"
  // gives the minimum while "9223372036854775808" is out of range.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (r == IntParse::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    // Range errors clamp out to the nearest end of int64; syntax errors leave out untouched.
    out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return IntParse::kRange;
  }
  // Negating in unsigned arithmetic keeps 2^63 from overflowing before the conversion to int64.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return IntParse::kOk;
}

class StringValue : public FlagValue {
 public:
  // Each value constructor stores the default in its target before define reads String(), which
  // becomes the flag's DefValue.
  StringValue(std::string* target, std::string_view def) : target_(target) { *target_ = def; }
  Status Set(std::string_view text) override {
    *target_ = text;
    return Ok();
  }
  std::string String() const override { return *target_; }
  std::string TypeName() const override { return "string"; }
  // Makes PrintDefaults show a string default in quotes.
  bool QuoteDefault() const override { return true; }

 private:
  std::string* target_;
};

class BoolValue : public FlagValue {
 public:
  BoolValue(bool* target, bool def) : target_(target) { *target_ = def; }
  // Accepts six spellings each for true and false. Any other text sets the target to false and
  // fails.
  Status Set(std::string_view text) override {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
        text == "True") {
      *target_ = true;
      return Ok();
    }
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
        text == "False") {
      *target_ = false;
      return Ok();
    }
    *target_ = false;
    return Fail(std::string(kParseError));
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  // A bool flag takes no separate argument in parseOne or interspersedFlagArgs, and its empty
  // TypeName leaves the listing without a type word.
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* target_;
};

class IntValue : public FlagValue {
 public:
  IntValue(int64_t* target, int64_t def) : target_(target) { *target_ = def; }
  // The target is written even on failure: 0 on a syntax error, or the clamped int64 end on a
  // range error.
  Status Set(std::string_view text) override {
    int64_t v = 0;
    IntParse r = ParseInt64(text, v);
    *target_ = r == IntParse::kSyntax ? 0 : v;
    if (r == IntParse::kSyntax) return Fail(std::string(kParseError));
    if (r == IntParse::kRange) return Fail(std::string(kRangeError));
    return Ok();
  }
  std::string String() const override { return std::to_string(*target_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* target_;
};

class DurationValue : public FlagValue {
 public:
  DurationValue(vantle::Duration* target, vantle::Duration def) : target_(target) {
    *target_ = def;
  }
  // A rejected text resets the target to zero and reports only "parse error", not ParseDuration's
  // own message.
  Status Set(std::string_view text) override {
    Result<vantle::Duration> d = ParseDuration(text);
    if (!d) {
      *target_ = vantle::Duration::zero();
      return Fail(std::string(kParseError));
    }
    *target_ = *d;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*target_); }
  std::string TypeName() const override { return "duration"; }
  // This equals FormatDuration of zero, so a zero default is left out of the listing.
  std::string ZeroString() const override { return "0s"; }

 private:
  vantle::Duration* target_;
};

// The name shown after "-name" in the listing and the usage text to print:
// a `back-quoted` word of the usage names the value (and loses its quotes),
// else the value's type word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  // Only the first pair of backquotes counts: usage "read `file` at start" gives {"file", "read
  // file at start"}. With no closing backquote, the usage is kept whole and the type word is used.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {flag.Value->TypeName(), usage};
}

}  // namespace

// One error is created on first use and shared by every call, so callers can recognise a help
// request with Is(ErrFlagHelp()).
const Error& ErrFlagHelp() {
  static const Error* e = new Error("flag: help requested");
  return *e;
}

// Each occurrence of the flag appends one value, trimmed by TrimUnicodeSpace; a value that is
// empty after trimming fails and appends nothing.
Status stringListFlag::Set(std::string_view text) {
  std::string_view trimmed = TrimUnicodeSpace(text);
  if (trimmed.empty()) return Fail("empty value");
  Values.emplace_back(trimmed);
  return Ok();
}

std::string stringListFlag::String() const {
  std::string out;
  for (size_t i = 0; i < Values.size(); i++) {
    if (i > 0) out += ",";
    out += Values[i];
  }
  return out;
}

// Messages and usage go to standard error unless SetOutput or the second constructor picks another
// stream; a null stream silences them.
FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(&std::cerr) {}

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(&output) {}

void FlagSet::SetOutput(std::ostream* output) { output_ = output; }

void FlagSet::define(FlagValue* value, std::string_view name, std::string_view usage) {
  // Aborts the process on an empty name, a name starting with '-' or containing '=', or one
  // already defined. parseOne rejects a leading '-' and splits at '=', so such names could never
  // be set.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) {
    std::fprintf(stderr, "flag %s: bad flag name %s\n", name_.c_str(),
                 GoQuote(name).c_str());
    std::abort();
  }
  if (formal_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), std::string(name).c_str());
    std::abort();
  }
  // DefValue is taken from String() here, after the value's constructor has stored the default.
  Flag flag{std::string(name), std::string(usage), value, value->String()};
  formal_.emplace(flag.Name, std::move(flag));
}

void FlagSet::defineOwned(std::unique_ptr<FlagValue> value, std::string_view name,
                          std::string_view usage) {
  // The raw pointer is taken before the unique_ptr moves into owned_, which keeps the value alive
  // as long as the FlagSet.
  define(value.get(), name, usage);
  owned_.push_back(std::move(value));
}

void FlagSet::Var(FlagValue& value, std::string_view name, std::string_view usage) {
  // Only a pointer is stored, so the caller's value must outlive every use of this FlagSet.
  define(&value, name, usage);
}

std::string* FlagSet::String(std::string_view name, std::string_view def,
                             std::string_view usage) {
  // The flag writes into storage from newStorage, and that pointer is returned for the caller to
  // read after Parse.
  std::string* out = newStorage<std::string>();
  StringVar(out, name, def, usage);
  return out;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  bool* out = newStorage<bool>();
  BoolVar(out, name, def, usage);
  return out;
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  int64_t* out = newStorage<int64_t>();
  IntVar(out, name, def, usage);
  return out;
}

vantle::Duration* FlagSet::Duration(std::string_view name, vantle::Duration def,
                                    std::string_view usage) {
  vantle::Duration* out = newStorage<vantle::Duration>();
  DurationVar(out, name, def, usage);
  return out;
}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string_view def,
                        std::string_view usage) {
  defineOwned(std::make_unique<StringValue>(target, def), name, usage);
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool def, std::string_view usage) {
  defineOwned(std::make_unique<BoolValue>(target, def), name, usage);
}

void FlagSet::IntVar(int64_t* target, std::string_view name, int64_t def,
                     std::string_view usage) {
  defineOwned(std::make_unique<IntValue>(target, def), name, usage);
}

void FlagSet::DurationVar(vantle::Duration* target, std::string_view name, vantle::Duration def,
                          std::string_view usage) {
  defineOwned(std::make_unique<DurationValue>(target, def), name, usage);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Only a successful Set marks the flag as changed, though a failed one may already have written
// the target.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail("no such flag -" + std::string(name));
  if (auto st = it->second.Value->Set(value); !st) return st;
  actual_.emplace(name);
  return Ok();
}

bool FlagSet::Changed(std::string_view name) const { return actual_.contains(name); }

// Visits only the flags set by Parse or Set; VisitAll visits every defined flag.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) {
    if (actual_.contains(name)) fn(flag);
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::PrintUsage() const {
  if (output_ == nullptr) return;
  if (name_.empty()) {
    *output_ << "Usage:\n";
  } else {
    *output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  if (output_ == nullptr) return;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    auto [type, usage] = UnquoteUsage(flag);
    // A bool flag has an empty type word, so it is printed as "-v" alone.
    if (!type.empty()) {
      line += " ";
      line += type;
    }
    // A one-letter boolean flag keeps its usage on the same line.
    if (line.size() <= 4) {
      // A one-letter name with no type word gives "  -x", four characters. Anything longer puts
      // the usage on the next line, and each newline inside the usage repeats that indent.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // The default is shown only when it differs from the value's zero text: an int defaulting to 0
    // shows nothing, while one defaulting to 5 shows " (default 5)".
    if (flag.DefValue != flag.Value->ZeroString()) {
      line += " (default ";
      line += flag.Value->QuoteDefault() ? GoQuote(flag.DefValue) : flag.DefValue;
      line += ")";
    }
    line += "\n";
    *output_ << line;
  }
  output_->flush();
}

// Prints the message and then the usage listing, and returns an error with the same text, so each
// parse failure reaches the user once even if the caller only passes the error on.
Error FlagSet::failf(std::string message) const {
  Error err(std::move(message));
  if (output_ != nullptr) *output_ << err.message() << "\n";
  PrintUsage();
  return err;
}

// Returns true after consuming one flag, and an error on a bad flag. It returns false when the
// flags end: no arguments left, or a non-flag or lone "-" (both kept), or "--" (removed).
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // The argument is copied, not referenced, because erasing the front of args_ would invalidate a
  // reference.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // A third dash, or an '=' right after the dashes, as in "---x" or "-=1", is a syntax error.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // For "--count=5" the name becomes "count" and the value "5"; the search starts at 1 because the
  // first character cannot be '='.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // -help and -h print the usage without an error line and return the shared help error, unless
    // a flag of that name is defined.
    if (name == "help" || name == "h") {
      PrintUsage();
      return std::unexpected(ErrFlagHelp());
    }
    return std::unexpected(failf("flag provided but not defined: -" + name));
  }
  FlagValue* fv = it->second.Value;
  // A boolean flag takes a value only inline, as "-v=false"; a bare "-v" sets true and leaves the
  // next argument alone.
  if (fv->IsBoolFlag()) {
    if (hasValue) {
      if (auto st = fv->Set(value); !st) {
        return std::unexpected(failf("invalid boolean value " + GoQuote(value) + " for -" + name +
                                     ": " + st.error().message()));
      }
    } else if (auto st = fv->Set("true"); !st) {
      return std::unexpected(
          failf("invalid boolean flag " + name + ": " + st.error().message()));
    }
  } else {
    // Otherwise the next argument is the value whatever it looks like, so "-n -5" sets n to "-5".
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return std::unexpected(failf("flag needs an argument: -" + name));
    if (auto st = fv->Set(value); !st) {
      return std::unexpected(failf("invalid value " + GoQuote(value) + " for flag -" + name +
                                   ": " + st.error().message()));
    }
  }
  // The bare name, without dashes or value, is what Changed and Visit look up.
  actual_.emplace(name);
  return true;
}

// Replaces any earlier arguments with args and consumes flags one by one; the first error stops
// parsing. On success args_ holds the arguments that follow the flags.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  while (true) {
    Result<bool> seen = parseOne();
    if (!seen) return Fail(seen.error());
    if (!*seen) return Ok();
  }
}

// Any number of leading dashes is stripped: "--n=3" gives name "n" with an inline value, while
// "-", "--" and "-=x" are not flags.
FlagArgName flagArgName(std::string_view arg) {
  FlagArgName out;
  if (arg.size() < 2 || arg[0] != '-') return out;
  size_t start = arg.find_first_not_of('-');
  if (start == std::string_view::npos) return out;  // dashes only
  std::string_view name = arg.substr(start);
  size_t eq = name.find('=');
  if (eq != std::string_view::npos) name = name.substr(0, eq);
  if (name.empty()) return out;  // dashes directly followed by "="
  out.name = std::string(name);
  out.hasInlineValue = eq != std::string_view::npos;
  out.isFlag = true;
  return out;
}

// Puts every flag first, then "--", then the positional arguments in their order. With value flag
// n, {"a", "-n", "3", "b", "-v"} gives {"-n", "3", "-v", "--", "a", "b"}. Everything after a "--"
// in args counts as positional.
Result<std::vector<std::string>> interspersedFlagArgs(const std::vector<std::string>& args,
                                                      const std::set<std::string>& valueFlags) {
  std::vector<std::string> flags;
  std::vector<std::string> positionals;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1,
                         args.end());
      break;
    }
    FlagArgName parsed = flagArgName(arg);
    if (!parsed.isFlag) {
      positionals.push_back(arg);
      continue;
    }
    flags.push_back(arg);
    // A value flag without an inline value takes the next argument along, even one that looks like
    // a flag or is "--". Flags not in valueFlags, defined or not, move alone.
    if (valueFlags.contains(parsed.name) && !parsed.hasInlineValue) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + parsed.name);
      flags.push_back(args[++i]);
    }
  }
  // The added "--" makes Parse stop before the positionals, even when one of them begins with '-'.
  flags.emplace_back("--");
  flags.insert(flags.end(), positionals.begin(), positionals.end());
  return flags;
}

// Every non-boolean defined flag counts as a value flag for the reordering. A missing argument
// found there fails without printing usage, unlike errors from Parse.
Status parseInterspersedFlags(FlagSet& fs, const std::vector<std::string>& args) {
  std::set<std::string> valueFlags;
  fs.VisitAll([&](const Flag& flag) {
    if (!flag.Value->IsBoolFlag()) valueFlags.insert(flag.Name);
  });
  Result<std::vector<std::string>> reordered = interspersedFlagArgs(args, valueFlags);
  if (!reordered) return Fail(reordered.error());
  return fs.Parse(*reordered);
}

}  // namespace vantle

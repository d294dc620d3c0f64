// Command-line flags: a flag set named after its command line that parses
// "-name", "--name", "-name=value" and "-name value" up to the first
// positional argument, reports its errors with a listing of its flags, and the
// interspersed form in which flags may also follow positionals.
#ifndef VANTLE_BASE_FLAGS_H_
#define VANTLE_BASE_FLAGS_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vantle {

// "flag: help requested": Parse's error when -h or -help is given and not defined.
const Error& ErrFlagHelp();

// The value behind one flag. Set parses a text given on the command line;
// String renders the current value (also used as the listed default).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses text into the value; the error text becomes the %v of the
  // "invalid value" message.
  virtual Status Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // True for a flag that takes no separate value ("-v" means "-v=true").
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the listing ("string", "int", "duration"; "" for a
  // boolean flag; "value" for any other kind).
  virtual std::string TypeName() const { return "value"; }
  // String() of the zero value of this kind; a default equal to it is not listed.
  virtual std::string ZeroString() const { return ""; }
  // True when the listed default is shown quoted (plain string flags).
  virtual bool QuoteDefault() const { return false; }
};

// A repeatable string option: every use appends one value, trimmed of white
// space at both ends; an empty result is refused with "empty value".
class stringListFlag : public FlagValue {
 public:
  // Trims text and appends it; "empty value" when nothing is left.
  Status Set(std::string_view text) override;
  // The values joined with ",".
  std::string String() const override;

  // The values given so far, in order.
  std::vector<std::string> Values;
};

// One defined flag.
struct Flag {
  std::string Name;
  std::string Usage;
  FlagValue* Value = nullptr;  // owned by the flag set or by the caller of Var
  std::string DefValue;        // Value->String() when the flag was defined
};

// A set of flags for one command line. Errors are reported on the output
// stream (a message line, then the listing) and returned; parsing never exits
// the process.
class FlagSet {
 public:
  // A set named name (e.g. "vantle bus run") reporting to standard error.
  explicit FlagSet(std::string name);
  // A set named name reporting to output, which must outlive the set.
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Redirects messages and listings to output (which must outlive the set);
  // nullptr discards them.
  void SetOutput(std::ostream* output);
  const std::string& Name() const { return name_; }

  // Defines a flag backed by value, which the caller keeps alive as long as
  // the set. Names must be non-empty, not begin with "-", hold no "=" and be
  // unique; anything else is a programming error and aborts.
  void Var(FlagValue& value, std::string_view name, std::string_view usage);

  // Define flags whose values the set owns; the returned pointers stay valid
  // for the life of the set.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  vantle::Duration* Duration(std::string_view name, vantle::Duration def,
                             std::string_view usage);

  // Define flags stored in the caller's variables, which start at def and
  // must outlive the set.
  void StringVar(std::string* target, std::string_view name, std::string_view def,
                 std::string_view usage);
  void BoolVar(bool* target, std::string_view name, bool def, std::string_view usage);
  void IntVar(int64_t* target, std::string_view name, int64_t def, std::string_view usage);
  void DurationVar(vantle::Duration* target, std::string_view name, vantle::Duration def,
                   std::string_view usage);

  // Parses args (the words after the command). Stops at the first argument
  // that is not a flag, at a lone "-", or after "--" (consumed); the rest are
  // Args(). On error, prints the message and the listing and returns it.
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }
  // True once Parse was called.
  bool Parsed() const { return parsed_; }

  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Sets a defined flag as if given on the command line; an error for an
  // unknown name or a value that does not parse.
  Status Set(std::string_view name, std::string_view value);
  // True when the flag was given (or Set) since the set was built.
  bool Changed(std::string_view name) const;
  // Calls fn for each flag that was given, sorted by name.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Calls fn for every defined flag, sorted by name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Writes "Usage of NAME:" and the listing to the output.
  void PrintUsage() const;
  // Writes the listing: per flag, sorted by name, "  -name type" and an
  // indented usage line ending in the default when it is not the zero value.
  void PrintDefaults() const;

 private:
  // Parses one argument (and maybe its value); false when parsing stops.
  Result<bool> parseOne();
  // Prints the message and the listing; returns the error for it.
  Error failf(std::string message) const;
  void define(FlagValue* value, std::string_view name, std::string_view usage);
  // define for a value the set keeps alive.
  void defineOwned(std::unique_ptr<FlagValue> value, std::string_view name,
                   std::string_view usage);
  // A zero T kept alive by the set, for the flags whose values the set owns.
  template <typename T>
  T* newStorage() {
    auto storage = std::make_shared<T>();
    storage_.push_back(storage);
    return storage.get();
  }

  std::string name_;
  std::ostream* output_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::shared_ptr<void>> storage_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// What flagArgName sees in one argument.
struct FlagArgName {
  std::string name;       // the name without dashes and without "=value"
  bool hasInlineValue = false;
  bool isFlag = false;
};

// An argument is a flag when it begins with "-", is not "-" alone, and leaves
// a non-empty name once every leading dash and everything from the first "="
// on are removed; it has an inline value when it holds that "=".
FlagArgName flagArgName(std::string_view arg);

// Sorts args into flag arguments (a value-taking flag without inline value
// takes the next argument, whatever it is) and positionals, stopping at "--".
// Returns the flag arguments, then "--", then the positionals, so that a flag
// set's Parse of the result leaves exactly the positionals. Fails with "flag
// needs an argument: -NAME" when a value-taking flag is last.
Result<std::vector<std::string>> interspersedFlagArgs(const std::vector<std::string>& args,
                                                      const std::set<std::string>& valueFlags);

// Parses args with flags allowed after positionals: every non-boolean flag of
// fs takes a value; fs.Args() afterwards holds the positionals in order.
Status parseInterspersedFlags(FlagSet& fs, const std::vector<std::string>& args);

}  // namespace vantle

#endif  // VANTLE_BASE_FLAGS_H_

#include "cmd/secrets_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/file_lock.h"
#include "base/filepath.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"
#include "cmd/identity.h"
#include "cmd/output.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace {

// The contents of `.secrets`.
struct secretsFile {
  int64_t version = 1;
  std::map<std::string, std::string> secrets;  // name to value
  std::string updatedAt;                       // "updated_at"; left out of the file when empty
};

constexpr char kSecretsFileName[] = ".secrets";
constexpr char kSecretsLockName[] = ".secrets.lock";

std::string secretsPath(const bus::Paths& paths) { return JoinPath(paths.Home, kSecretsFileName); }

const Error& errInvalidSecretsFile() {
  static const Error err("invalid secrets file");
  return err;
}

const Error& errValueTooLarge() {
  static const Error err("secret value exceeds 65536 bytes");
  return err;
}

// Reads in to its end, or stops once more than kMaxSecretValueBytes arrived.
Result<std::string> readBoundedInput(std::istream& in) {
  std::string data;
  char buf[16 * 1024];
  while (data.size() <= kMaxSecretValueBytes && in) {
    size_t want = std::min(sizeof buf, kMaxSecretValueBytes + 1 - data.size());
    in.read(buf, static_cast<std::streamsize>(want));
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return Fail("read standard input: input stream failed");
  return data;
}

// An exclusive flock on home/.secrets.lock, released when the holder goes.
// Serialises the read-modify-write of concurrent adds.
class SecretsLock {
 public:
  static Result<SecretsLock> Acquire(const bus::Paths& paths) {
    // The home may not exist yet; the atomic write would create it the same way.
    if (Status made = MkdirAll(paths.Home, 0700); !made) return Fail(made.error());
    const std::string path = JoinPath(paths.Home, kSecretsLockName);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == ELOOP) return Fail("secrets lock file must not be a symlink");
      return Fail(Error::Errno(errno, "open", path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno(errno, "stat", path));
    if (!S_ISREG(st.st_mode)) return Fail("secrets lock file must be a regular file");
    if (st.st_uid != ::geteuid())
      return Fail("secrets lock file must be owned by the current user");
    if (Status locked = LockFileExclusive(fd.get(), path); !locked) return Fail(locked.error());
    return SecretsLock(std::move(fd));
  }

 private:
  explicit SecretsLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing the descriptor releases the lock
};

// Accepts env-var style names ("^[A-Za-z_][A-Za-z0-9_]*$", any length).
Status validateSecretName(std::string_view name) {
  static const Pattern pattern("^[A-Za-z_][A-Za-z0-9_]*$");
  if (!MatchesWhole(pattern, name)) {
    return Fail("invalid secret name: use env-var style names like OPENAI_API_KEY");
  }
  return Ok();
}

// Accepts non-empty values without NUL bytes of at most kMaxSecretValueBytes.
Status validateSecretValue(std::string_view value) {
  if (value.empty()) return Fail("secret value must not be empty");
  if (value.find('\0') != std::string_view::npos) {
    return Fail("secret value must not contain NUL bytes");
  }
  if (value.size() > kMaxSecretValueBytes) return Fail(errValueTooLarge());
  return Ok();
}

// Reads paths.Home/.secrets whole; a missing file is an empty version-1 store.
// Fails with "invalid secrets file" when the text is not the record's JSON
// form and "unsupported secrets file version" when version is not 1.
Result<secretsFile> readSecretsFile(const bus::Paths& paths) {
  const std::string path = secretsPath(paths);
  Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    if (text.error().IsErrno(ENOENT)) return secretsFile{};
    return Fail(text.error());
  }

  SortedJSON doc = ParseJSON(*text);
  if (doc.is_discarded() || !doc.is_object()) return Fail(errInvalidSecretsFile());
  secretsFile file;
  file.version = 0;  // a missing version is no version
  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      // A version past the 64-bit signed range is no integer of the record's form.
      uint64_t v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(INT64_MAX)) return Fail(errInvalidSecretsFile());
      file.version = static_cast<int64_t>(v);
    } else if (it->is_number_integer()) {
      file.version = it->get<int64_t>();
    } else {
      return Fail(errInvalidSecretsFile());
    }
  }
  if (auto it = doc.find("secrets"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(errInvalidSecretsFile());
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return Fail(errInvalidSecretsFile());
      file.secrets[name] = value.get<std::string>();
    }
  }
  if (!ReadJSONField(doc, "updated_at", file.updatedAt)) return Fail(errInvalidSecretsFile());
  if (file.version != 1) return Fail("unsupported secrets file version");
  return file;
}

// Writes file to paths.Home/.secrets atomically with mode 0600 (two-space
// indent, names sorted, trailing line feed). Callers that read the file first
// hold the secrets lock.
Status writeSecretsFile(const secretsFile& file, const bus::Paths& paths) {
  OrderedJSON secrets = OrderedJSON::object();
  for (const auto& [name, value] : file.secrets) secrets[name] = value;  // std::map: sorted
  OrderedJSON doc = OrderedJSON::object();
  doc["version"] = file.version;
  doc["secrets"] = std::move(secrets);
  if (!file.updatedAt.empty()) doc["updated_at"] = file.updatedAt;
  return WritePrivateFileAtomic(secretsPath(paths), EncodeJSON(doc, 2) + "\n", 0600);
}

// `vantle secrets get NAME [--home H]`: prints the raw value and a line feed.
Status runSecretsGet(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle secrets get", cli.err);
  std::string home;
  fs.StringVar(&home, "home", "", kHomeUsage);
  if (Status parsed = parseInterspersedFlags(fs, args); !parsed) return parsed;
  if (fs.Args().size() != 1) return Fail("secrets get requires exactly one name");
  const std::string& name = fs.Args()[0];
  if (Status valid = validateSecretName(name); !valid) return valid;

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  Result<secretsFile> file = readSecretsFile(*paths);
  if (!file) return Fail(file.error());
  auto it = file->secrets.find(name);
  if (it == file->secrets.end()) return Fail("secret " + GoQuote(name) + " not found");
  return printText(cli.out, it->second);
}

}  // namespace

Status runSecrets(CommandEnv& cli, const std::vector<std::string>& args) {
  if (args.empty()) return Fail(cliUsage());
  const std::string& word = args[0];
  if (word == "add") return runSecretsAdd(cli, restArgs(args));
  if (word == "get") return runSecretsGet(cli, restArgs(args));
  return Fail("unknown secrets command " + GoQuote(word));
}

Status runSecretsAdd(CommandEnv& cli, const std::vector<std::string>& args) {
  static const SystemClock clock;
  return runSecretsAdd(cli, args, clock);
}

Status runSecretsAdd(CommandEnv& cli, const std::vector<std::string>& args, const Clock& clock) {
  FlagSet fs("vantle secrets add", cli.err);
  std::string home;
  bool valueStdin = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&valueStdin, "value-stdin", false, "read secret value from stdin");
  if (Status parsed = parseInterspersedFlags(fs, args); !parsed) return parsed;

  const std::vector<std::string>& positionals = fs.Args();
  if (positionals.empty()) return Fail("secrets add requires a name");
  if (positionals.size() > 2) return Fail("secrets add accepts one name and one value");
  const std::string& name = positionals[0];
  if (Status valid = validateSecretName(name); !valid) return valid;

  std::string value;
  if (valueStdin) {
    if (positionals.size() == 2) {
      return Fail("secrets add accepts either a positional value or --value-stdin, not both");
    }
    Result<std::string> input = readBoundedInput(*cli.in);
    if (!input) return Fail(input.error());
    // The size counts the line ends that are trimmed below.
    if (input->size() > kMaxSecretValueBytes) return Fail(errValueTooLarge());
    value = std::move(*input);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  } else {
    if (positionals.size() != 2) return Fail("secrets add requires a value or --value-stdin");
    value = positionals[1];
  }
  if (Status valid = validateSecretValue(value); !valid) return valid;

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  {
    Result<SecretsLock> lock = SecretsLock::Acquire(*paths);
    if (!lock) return Fail(lock.error());
    Result<secretsFile> file = readSecretsFile(*paths);
    if (!file) return Fail(file.error());
    file->version = 1;
    file->secrets[name] = std::move(value);
    file->updatedAt = FormatRFC3339Seconds(clock.Now());
    if (Status written = writeSecretsFile(*file, *paths); !written) return written;
  }

  OrderedJSON result = OrderedJSON::object();
  result["name"] = name;
  result["ok"] = true;
  result["path"] = secretsPath(*paths);
  return printJSON(cli.out, result);
}

}  // namespace vantle::cmd

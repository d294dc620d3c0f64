/*
 * Implements the diagnose command in order: parse flags, build and write the bundle, print its
 * summary, then skip, ask or go straight to upload. runDiagnose only supplies the system clock and
 * a default HTTP client to runDiagnoseWith, which tests can drive with their own. The bundle is
 * written to disk before any upload decision, so it stays there whatever the answer.
 */
#include "cmd/diagnose_command.h"

#include <algorithm>
#include <cstdio>

#include "base/ascii.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/terminal_text.h"
#include "base/unicode_space.h"
#include "cmd/identity.h"
#include "service/diagnose_upload.h"

namespace vantle::cmd {

Status runDiagnose(CommandEnv& cli, const std::vector<std::string>& args) {
  SystemClock clock;
  HTTPClient client;
  return runDiagnoseWith(cli, args, clock, client);
}

Status runDiagnoseWith(CommandEnv& cli, const std::vector<std::string>& args, const Clock& clock,
                       const HTTPClient& client) {
  FlagSet fs("vantle diagnose", cli.err);
  std::string home, output, baseURL;
  bool includeHistory = false, upload = false, noUpload = false, yes = false;
  stringListFlag includeFiles;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&output, "output", "",
               "Write bundle to this path instead of ~/.vantle/diagnostics/");
  fs.BoolVar(&includeHistory, "include-history", false,
             "Include bus/history.sqlite (may contain message content)");
  fs.Var(includeFiles, "include-file", "Include an additional file in the diagnostic bundle");
  fs.BoolVar(&upload, "upload", false, "Upload without prompting");
  fs.BoolVar(&noUpload, "no-upload", false, "Skip the upload step entirely");
  fs.StringVar(&baseURL, "base-url", "", "Override the diagnostics upload base URL");
  // --yes is not checked against --no-upload; with both given, the no-upload branch below runs
  // first and wins.
  fs.BoolVar(&yes, "yes", false, "Alias for --upload");
  if (Status parsed = parseInterspersedFlags(fs, args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("diagnose does not accept positional arguments");
  if (upload && noUpload) return Fail("--upload and --no-upload are mutually exclusive");

  // The home comes from --home or the command's environment, so it resolves without a running
  // daemon.
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  Result<service::DiagnoseBundle> bundle =
      service::buildDiagnoseBundle(includeHistory, includeFiles.Values, *paths, clock);
  if (!bundle) return Fail(bundle.error());
  Result<std::string> written =
      service::writeDiagnoseBundle(output, bundle->archive, *paths, clock.Now());
  if (!written) return Fail(written.error());
  printBundleSummary(cli.out, bundle->entries, *written, bundle->archive.size());

  if (noUpload) {
    cli.out << "Skipping upload (--no-upload).\n";
    cli.out.flush();
    return Ok();
  }
  // The prompt appears only when neither --upload nor --yes was given; a read error aborts the
  // command.
  if (!upload && !yes) {
    Result<bool> agreed = promptYesNo(*cli.in, cli.out, "Send this bundle to Vantle support?");
    if (!agreed) return Fail(agreed.error());
    if (!*agreed) {
      cli.out << "Not uploaded. Bundle kept at the path above.\n";
      cli.out.flush();
      return Ok();
    }
  }
  Result<std::string> id = service::uploadDiagnoseBundle(
      Context::Background(), client, service::resolveDiagnoseBaseURL(baseURL), bundle->archive);
  // The bundle stays on disk even when the upload fails; the error is wrapped with "upload
  // failed".
  if (!id) return Fail(Error::Wrap("upload failed", id.error()));
  // The reference ID comes from the server, so terminal control characters are escaped before
  // printing.
  cli.out << "Uploaded. Reference ID: " << EscapeTerminalControls(*id) << "\n";
  cli.out.flush();
  return Ok();
}

void printBundleSummary(std::ostream& out, const std::vector<service::bundleEntry>& entries,
                        std::string_view bundlePath, uint64_t bundleSize) {
  size_t width = 0;
  // The longest name sets the width, so the padding below (width minus the name's size) never
  // underflows and the size column lines up.
  for (const service::bundleEntry& entry : entries) width = std::max(width, entry.name.size());
  out << "Diagnostics bundle contents:\n";
  for (const service::bundleEntry& entry : entries) {
    // An entry without a body is listed as 0 B.
    const uint64_t size = entry.body ? entry.body->size() : 0;
    out << "  " << entry.name << std::string(width - entry.name.size(), ' ') << "  "
        << humanBytes(size) << "\n";
  }
  out << "\nBundle: " << bundlePath << " (" << humanBytes(bundleSize) << " compressed)\n";
  out.flush();
}

std::string humanBytes(uint64_t n) {
  constexpr uint64_t kUnit = 1024;
  if (n < kUnit) return std::to_string(n) + " B";
  uint64_t div = kUnit;
  int exp = 0;
  // Each pass divides the quotient again while it is still 1024 or more, moving to the next larger
  // unit, with exp capped at 5 (EiB). Example: 1572864 gives q=1536, so div=1048576 and exp=1;
  // then q=1 stops the loop, printing "1.5 MiB".
  for (uint64_t q = n / kUnit; q >= kUnit && exp < 5; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %ciB", static_cast<double>(n) / static_cast<double>(div),
                "KMGTPE"[exp]);
  return text;
}

Result<bool> promptYesNo(std::istream& in, std::ostream& out, std::string_view question) {
  out << "\n" << question << " [y/N] ";
  out.flush();
  std::string line;
  std::getline(in, line);
  // Only bad() counts as failure; end of input leaves line empty, which reads as no.
  if (in.bad()) return Fail("read answer: input stream failed");
  // Surrounding whitespace and case are ignored; an empty line or any other answer is no.
  const std::string answer = ASCIILower(TrimUnicodeSpace(line));
  return answer == "y" || answer == "yes";
}

}  // namespace vantle::cmd

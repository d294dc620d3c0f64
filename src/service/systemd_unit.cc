/*
 * Writes the systemd user unit for the daemon and checks its inputs. Each kind of value gets the
 * escaping its line needs. Arguments on ExecStart= are quoted, with % doubled and $ doubled.
 * Environment= is quoted the same way but keeps $ as it is. The log paths after "append:" are not
 * quoted and only have % doubled. buildSystemdUnit does no checking of its own, so
 * validateSystemdServiceConfig is meant to be run on the same config first to refuse control
 * characters.
 */
#include "service/systemd_unit.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace vantle::service {
namespace {

// Written in place of any input that DecodeRune cannot decode, so the unit text never holds a byte
// sequence that does not decode.
constexpr std::string_view kUnitReplacementCharacter = "\xEF\xBF\xBD";

// name is the field's label as listed in validateSystemdServiceConfig, for example "stdout path"
// or "program argument 3".
std::string controlCharError(const std::string& name) {
  return "invalid systemd unit value for " + name + ": control characters are not allowed";
}

// True when text holds a byte below 32 or the byte 127.
bool containsSystemdControlChar(std::string_view text) {
  for (char c : text) {
    // The cast matters: with a signed char, every byte of a multi-byte UTF-8 sequence would be
    // negative and pass b < 32, so non-ASCII text would be refused.
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return true;
  }
  return false;
}

}  // namespace

std::string systemdQuoteArg(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  // Walks rune by rune instead of byte by byte, so a valid multi-byte sequence is copied whole and
  // only bytes that do not decode are replaced.
  while (i < text.size()) {
    size_t width = 1;
    int32_t r = DecodeRune(text.substr(i), width);
    // A negative rune is how a byte that does not decode is reported; i still advances by width,
    // so the loop always moves forward.
    if (r < 0) {
      out += kUnitReplacementCharacter;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '%') {
      // Example: "100%" becomes "\"100%%\"", which systemd reads back as "100%" after resolving
      // specifiers.
      out += "%%";
    } else {
      out.append(text.substr(i, width));
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string systemdExecArg(std::string_view text) {
  std::string out;
  // $ is doubled after quoting because quoting never adds a $. For example, "%$" quotes to
  // "\"%%$\"" and then becomes "\"%%$$\"".
  for (char c : systemdQuoteArg(text)) {
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

std::string systemdUnitPathValue(std::string_view path) {
  std::string out;
  // Quotes and backslashes pass through untouched here. A home "/h/a\"b" yields
  // "append:/h/a\"b/logs/...".
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

Status validateSystemdServiceConfig(const systemdServiceConfig& cfg) {
  std::vector<std::pair<std::string, const std::string*>> values = {
      {"binary path", &cfg.BinaryPath}, {"home", &cfg.Home},
      {"stdout path", &cfg.StdoutPath}, {"stderr path", &cfg.StderrPath},
      {"unit name", &cfg.UnitName},     {"unit path", &cfg.UnitPath},
  };
  // A missing argument list adds nothing, and only the six fixed fields are checked. Label and
  // KestruneHome are never looked at.
  if (cfg.ProgramArguments) {
    for (size_t i = 0; i < cfg.ProgramArguments->size(); ++i) {
      values.emplace_back("program argument " + std::to_string(i), &(*cfg.ProgramArguments)[i]);
    }
  }
  // Checked in list order, so when several fields are bad, the error names the first: binary path
  // before home, and so on.
  for (const auto& [name, value] : values) {
    if (containsSystemdControlChar(*value)) return Fail(controlCharError(name));
  }
  return Ok();
}

std::string buildSystemdUnit(const systemdServiceConfig& cfg) {
  std::string exec;
  // Arguments are joined with single spaces. With no ProgramArguments the line is just
  // "ExecStart=". BinaryPath itself is not written; the program is argument 0.
  if (cfg.ProgramArguments) {
    for (const std::string& arg : *cfg.ProgramArguments) {
      if (!exec.empty()) exec += ' ';
      exec += systemdExecArg(arg);
    }
  }
  std::string b;
  b += "[Unit]\n";
  b += "Description=Vantle local bus daemon\n";
  b += "After=network-online.target\n";
  b += "Wants=network-online.target\n";
  b += "\n";
  b += "[Service]\n";
  b += "Type=simple\n";
  b += "ExecStart=" + exec + "\n";
  b += "Restart=always\n";
  b += "RestartSec=5\n";
  // The whole "VANTLE_HOME=..." assignment is quoted as one word, so a home with a quote or %
  // stays a single assignment.
  b += "Environment=" + systemdQuoteArg("VANTLE_HOME=" + cfg.Home) + "\n";
  b += "StandardOutput=append:" + systemdUnitPathValue(cfg.StdoutPath) + "\n";
  b += "StandardError=append:" + systemdUnitPathValue(cfg.StderrPath) + "\n";
  b += "\n";
  b += "[Install]\n";
  b += "WantedBy=default.target\n";
  return b;
}

}  // namespace vantle::service

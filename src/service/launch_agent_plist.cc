/*
 * Renders a launchd property list as one XML string, line by line with tab indentation.
 * buildLaunchAgentPlist writes the fixed skeleton and calls writePlistString or
 * writePlistStringIndented for each key and string pair. Every caller-supplied text passes through
 * xmlText, which walks its input one decoded character at a time and escapes, replaces or copies
 * each one.
 */
#include "service/launch_agent_plist.h"

#include <cstdint>

#include "base/quote.h"

namespace vantle::service {
namespace {

// The UTF-8 bytes of U+FFFD, written in place of each character xmlText cannot keep.
constexpr std::string_view kXMLReplacementCharacter = "\xEF\xBF\xBD";

// Whether XML 1.0 allows the character r in a document.
bool isXMLChar(int32_t r) {
  // Surrogates and U+FFFE/U+FFFF fall in no range, so they are rejected; 0x01 fails while 0x7F
  // passes.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

void appendTabs(std::string& b, int depth) { b.append(static_cast<size_t>(depth), '\t'); }

}  // namespace

std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t width = 1;
    // i advances by width each round, so the loop ends once every byte is consumed; the test's
    // encoded surrogate comes out as three replacements, one per byte.
    int32_t r = DecodeRune(text.substr(i), width);
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // As character references these survive XML whitespace normalization and keep a newline in a
      // value from splitting the one-pair-per-line layout.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // A negative r is handled the same as a character XML forbids.
        if (r < 0 || !isXMLChar(r)) {
          out += kXMLReplacementCharacter;
        } else {
          // Copies the original width bytes rather than re-encoding r.
          out.append(text.substr(i, width));
        }
    }
    i += width;
  }
  return out;
}

void writePlistStringIndented(std::string& b, std::string_view key, std::string_view value,
                              int depth) {
  appendTabs(b, depth);
  b += "<key>" + xmlText(key) + "</key>\n";
  appendTabs(b, depth);
  b += "<string>" + xmlText(value) + "</string>\n";
}

void writePlistString(std::string& b, std::string_view key, std::string_view value) {
  writePlistStringIndented(b, key, value, 1);
}

std::string buildLaunchAgentPlist(const launchAgentConfig& cfg) {
  std::string b;
  b += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  b += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  b += "<plist version=\"1.0\">\n";
  b += "<dict>\n";
  writePlistString(b, "Label", cfg.Label);
  b += "\t<key>ProgramArguments</key>\n";
  b += "\t<array>\n";
  // With no ProgramArguments the empty array is still written, so the document stays well formed.
  if (cfg.ProgramArguments) {
    for (const std::string& arg : *cfg.ProgramArguments) {
      b += "\t\t<string>" + xmlText(arg) + "</string>\n";
    }
  }
  b += "\t</array>\n";
  b += "\t<key>EnvironmentVariables</key>\n";
  b += "\t<dict>\n";
  // cfg.Home is written twice, here and as WorkingDirectory, and is escaped both times.
  writePlistStringIndented(b, "VANTLE_HOME", cfg.Home, 2);
  b += "\t</dict>\n";
  writePlistString(b, "WorkingDirectory", cfg.Home);
  writePlistString(b, "StandardOutPath", cfg.StdoutPath);
  writePlistString(b, "StandardErrorPath", cfg.StderrPath);
  writePlistString(b, "ProcessType", "Background");
  b += "\t<key>RunAtLoad</key>\n";
  b += "\t<true/>\n";
  b += "\t<key>KeepAlive</key>\n";
  b += "\t<true/>\n";
  b += "</dict>\n";
  b += "</plist>\n";
  return b;
}

}  // namespace vantle::service

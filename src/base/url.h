// URL texts read only as far as the program needs: the scheme, whether user
// information is present, and the host with its port. The path, query and
// fragment are checked, never returned; a URL can be written out again
// without its query and fragment, or without its user information. The
// escapes of hosts, path segments and query values.
#ifndef VANTLE_BASE_URL_H_
#define VANTLE_BASE_URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace vantle {

// What ParseURL takes from a URL text.
struct URLParts {
  std::string scheme;        // lower-cased; empty when the text names none
  bool hasUserinfo = false;  // a user name, maybe with a password, precedes the host
  std::string host;          // the host with its port, percent-decoded; empty without one
};

// Reads raw; any bytes are accepted. The scheme is a letter and then letters,
// digits, "+", "-" or "." up to the first ":". The host follows "//" after the
// scheme, or a leading "//" without one ("///" is a path); without it (a bare
// path, or "host:port", whose "host" reads as a scheme) the host is empty.
// nullopt when the text is malformed: a control byte or DEL anywhere; a ":"
// first; a "%" without two hex digits after it in the fragment, the user
// information, or a path that follows a host or starts with "/"; a byte the
// user information or host may not hold; an escape in the host other than
// "%25" or of a non-ASCII byte; a port that is not all digits; a "[" host
// without "]". The query is cut off unchecked.
std::optional<URLParts> ParseURL(std::string_view raw);

// host written back for a URL: "%" and every non-ASCII byte as "%XX" with
// upper-case hex digits, everything else as it is.
std::string EscapeURLHost(std::string_view host);

// raw written out again without its query and fragment, as a URL writer does
// it: nullopt when ParseURL refuses raw; otherwise the scheme and the
// authority as they are, and the rest (the path, the opaque part after the
// scheme, or a bare path) with letters, digits, "-._~", "!$&'()*+,;=", ":",
// "@", "/", "[", "]" and "%XX" escapes as they are and every other byte (a
// blank, "<", ">", a quote, a non-ASCII byte, a "%" that starts no escape)
// as "%XX". An ordinary URL without query or fragment comes back unchanged.
std::optional<std::string> WriteURLWithoutQuery(std::string_view raw);

// raw without the user information before its host, for reports that must
// not repeat a password (or a token given as the user name); any bytes are
// accepted. Blanks and controls at either end are dropped first. A scheme
// (as ParseURL reads it) followed by "://", or a run of "/" or "\\" at the
// start, is kept with the "/" and "\\" after it; everything up to the last
// "@" of the text then goes: a password may hold an unescaped "/", "?", "#"
// or "@", so an "@" in what reads as the path, query or fragment may still
// end the user information. A text without "://" keeps nothing before its
// last "@" (its scheme may be a user name, "token:/x@h" gives "h"); without
// an "@" it keeps its scheme and the "/" and "\\" after it. What then stands
// before the first "/", "\\", "?" or "#" must read exactly as a host (a name
// of letters, digits, "-._~" and non-ASCII bytes, raw or escaped, an IPv4
// address, or an IPv6 address in brackets with an optional "%25" zone) with
// at most one port of one to five digits; anything else is written
// "[redacted]" ("https://user:pw" and "https://user:pw:443" give
// "https://[redacted]").
std::string URLWithoutUserinfo(std::string_view raw);

// text as one path segment: letters, digits and "-._~" as they are, every
// other byte as "%XX"; the segments "." and ".." are written "%2E" and
// "%2E%2E", so that no text can name another path than its own segment.
std::string PathSegmentEscape(std::string_view text);

// Appends the byte b as "%XX" (upper-case hex digits) to out.
void AppendPercentEscaped(std::string& out, unsigned char b);

// text form-encoded as a query key or value: letters, digits, "-", "_", "."
// and "~" as they are, " " as "+", every other byte as "%XX".
std::string QueryEscape(std::string_view text);

}  // namespace vantle

#endif  // VANTLE_BASE_URL_H_

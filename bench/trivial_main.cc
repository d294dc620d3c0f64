// The floor of the command-line benchmark: a program linked with the same
// shared libraries as vantle that does nothing and exits 0. It takes the
// address of one symbol of each library vantle loads (SQLite, libcurl,
// OpenSSL's ssl and crypto, the date time-zone library, RE2, ICU's common
// library, the C++ library and the GCC support library), so that each stays a
// needed library and the dynamic loader maps and initialises it as it does
// for vantle; it calls none of them. When vantle comes to load another
// library, it belongs here too (compare `readelf -d` of the two programs).
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <unicode/utypes.h>
#include <unwind.h>

#include <date/tz.h>
#include <exception>

namespace {

// Kept in a volatile array so that the references survive optimisation.
void* volatile gReferences[] = {
    reinterpret_cast<void*>(&sqlite3_libversion),
    reinterpret_cast<void*>(&curl_version),
    reinterpret_cast<void*>(&OPENSSL_init_ssl),
    reinterpret_cast<void*>(&OpenSSL_version_num),
    reinterpret_cast<void*>(static_cast<const date::time_zone* (*)(std::string_view)>(
        &date::locate_zone)),
    reinterpret_cast<void*>(&RE2::FullMatchN),
    reinterpret_cast<void*>(&u_errorName),
    reinterpret_cast<void*>(&std::terminate),
    reinterpret_cast<void*>(&_Unwind_GetIP),
};

}  // namespace

int main() { return gReferences[0] != nullptr ? 0 : 1; }

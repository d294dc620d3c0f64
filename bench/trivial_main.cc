// The floor of the command-line benchmark: a program linked with the same
// shared libraries as vantle that does nothing and exits 0. It takes the
// address of one symbol of each library vantle needs (SQLite, OpenSSL's
// crypto, the date time-zone library, RE2, the C++ library), so that each stays a needed
// library and the dynamic loader maps and initialises it as it does for
// vantle; it calls none of them.
#include <openssl/crypto.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include <date/tz.h>
#include <exception>

namespace {

// Kept in a volatile array so that the references survive optimisation.
void* volatile gReferences[] = {
    reinterpret_cast<void*>(&sqlite3_libversion),
    reinterpret_cast<void*>(&OpenSSL_version_num),
    reinterpret_cast<void*>(static_cast<const date::time_zone* (*)(std::string_view)>(
        &date::locate_zone)),
    reinterpret_cast<void*>(&RE2::FullMatchN),
    reinterpret_cast<void*>(&std::terminate),
};

}  // namespace

int main() { return gReferences[0] != nullptr ? 0 : 1; }

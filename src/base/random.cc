#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace vantle {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return Fail(Error::Wrap("read random bytes", Error(buf)));
  }
  return out;
}

}  // namespace vantle

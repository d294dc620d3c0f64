// The JSON value types by name only, for headers that merely pass them around
// by reference or return them. base/json.h has the full definitions and the
// encoding and decoding helpers.
#ifndef VANTLE_BASE_JSON_FWD_H_
#define VANTLE_BASE_JSON_FWD_H_

#include <nlohmann/json_fwd.hpp>

namespace vantle {

// Records keep their declared key order; maps sort their keys.
using OrderedJSON = nlohmann::ordered_json;
using SortedJSON = nlohmann::json;

}  // namespace vantle

#endif  // VANTLE_BASE_JSON_FWD_H_

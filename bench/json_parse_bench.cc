// Measures the decoding of a request line of 1 MiB shaped as a long array of
// empty objects ([{},{},...,{}] as a health request's parameter), through the
// daemon's request decoder and through the plain document parser, beside a
// floor: a request line of the same size whose parameter is one flat string,
// decoded the same way in the same run. Both lines carry the same bytes of
// JSON to read; only the shape differs, so the ratio shows what the shape
// costs (aim: within a few times the floor).
// Then one object of many keys (100,000 by default) decoded by the ordered
// document parser, which keeps the keys in their order, beside the sorted
// one as the floor, in the same run (aim: within a few times the floor).
// It prints its figures and checks nothing.
//
// Usage: vantle_json_parse_bench [rounds] [KiB] [keys]
//   rounds: runs of each decode (default 5; the median is shown)
//   KiB: the size of each line (default 1024)
//   keys: the keys of the one object (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/bench_util.h"
#include "proto/protocol.h"

using vantle::bench::percentile;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr char kHead[] = R"({"id":"req_bench","op":"health","params":{"x":)";
constexpr char kTail[] = "}}";

// A health request line of about size bytes whose parameter x is
// [{},{},...,{}]; *count is the number of objects.
std::string emptyObjectsLine(size_t size, size_t* count) {
  std::string line = kHead;
  line += '[';
  *count = 1;
  while (line.size() + 3 + 3 + sizeof kTail < size) {
    line += "{},";
    ++*count;
  }
  line += "{}]";
  line += kTail;
  return line;
}

// A health request line of the same size whose parameter x is one string.
std::string flatStringLine(size_t size) {
  std::string line = kHead;
  line += '"';
  line.append(size - line.size() - 1 - (sizeof kTail - 1), 'a');
  line += '"';
  line += kTail;
  return line;
}

// One object of count keys in no sorted order, each with a small number.
std::string manyKeysObject(size_t count) {
  std::string text = "{";
  char key[32];
  for (size_t i = 0; i < count; ++i) {
    // Multiplying by an odd constant modulo 2^32 gives each i its own key.
    const auto mixed = static_cast<unsigned>(static_cast<uint32_t>(i) * 2654435761u);
    std::snprintf(key, sizeof key, "%s\"key-%08x\":%zu", i == 0 ? "" : ",", mixed, i % 1000);
    text += key;
  }
  text += '}';
  return text;
}

// The median wall time of rounds runs of work, in milliseconds; false from
// work marks a failed decode.
double medianMillis(int rounds, const std::function<bool()>& work, bool* ok) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = SteadyClock::now();
    if (!work()) *ok = false;
    times.push_back(Millis(SteadyClock::now() - start).count());
  }
  return percentile(times, 0.5);
}

void report(const char* name, double shaped, double floor, bool ok) {
  std::printf("  %-28s %9.2f ms   floor %8.2f ms   %6.2fx the floor%s\n", name, shaped, floor,
              floor > 0 ? shaped / floor : 0.0, ok ? "" : "   DECODE FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  long kib = argc > 2 ? std::atol(argv[2]) : 1024;
  if (kib < 1) kib = 1;

  size_t count = 0;
  const std::string objects = emptyObjectsLine(static_cast<size_t>(kib) << 10, &count);
  const std::string flat = flatStringLine(objects.size());
  std::printf(
      "json parse: lines of %zu bytes (%zu empty objects) and %zu bytes (one string), "
      "median of %d\n",
      objects.size(), count, flat.size(), rounds);

  bool ok = true;
  auto request = [](const std::string& line) {
    return [&line] { return vantle::bus::SocketRequest::UnmarshalJSON(line).has_value(); };
  };
  const double requestFloor = medianMillis(rounds, request(flat), &ok);
  const double requestObjects = medianMillis(rounds, request(objects), &ok);
  report("request decoder", requestObjects, requestFloor, ok);

  ok = true;
  auto document = [](const std::string& line) {
    return [&line] { return !vantle::ParseJSON(line).is_discarded(); };
  };
  const double documentFloor = medianMillis(rounds, document(flat), &ok);
  const double documentObjects = medianMillis(rounds, document(objects), &ok);
  report("document parser", documentObjects, documentFloor, ok);

  long keys = argc > 3 ? std::atol(argv[3]) : 100000;
  if (keys < 1) keys = 1;
  const std::string object = manyKeysObject(static_cast<size_t>(keys));
  std::printf("json parse: one object of %ld keys (%zu bytes), median of %d\n", keys, object.size(),
              rounds);
  ok = true;
  const size_t want = static_cast<size_t>(keys);
  const double sortedKeys = medianMillis(
      rounds, [&] { return vantle::ParseJSON(object).size() == want; }, &ok);
  const double orderedKeys = medianMillis(
      rounds, [&] { return vantle::ParseOrderedJSON(object).size() == want; }, &ok);
  report("ordered parser, one object", orderedKeys, sortedKeys, ok);
  return 0;
}

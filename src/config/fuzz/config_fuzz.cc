// libFuzzer target for the config store's text handling. For any input that reads as a config,
// writing it (with the input's own key order) and reading the result back must give the same map,
// doubles bit for bit, and writing that map again must give the same text. Key-order extraction
// runs on every input and must never crash.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/json_read.h"
#include "config/json_write.h"

namespace {

using config::ConfigList;
using config::ConfigMap;
using config::ConfigObject;
using config::ConfigValue;

bool SameValue(const ConfigValue& a, const ConfigValue& b);

bool SameObject(const ConfigObject& a, const ConfigObject& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !SameValue(ia->second, ib->second)) return false;
  }
  return true;
}

// operator== would call -0 and 0 equal; the file must keep the sign.
bool SameValue(const ConfigValue& a, const ConfigValue& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const double* da = a.get_if<double>()) {
    return std::bit_cast<std::uint64_t>(*da) == std::bit_cast<std::uint64_t>(*b.get_if<double>());
  }
  if (const ConfigList* la = a.get_if<ConfigList>()) {
    const ConfigList& lb = *b.get_if<ConfigList>();
    if (la->size() != lb.size()) return false;
    for (std::size_t i = 0; i < la->size(); ++i) {
      if (!SameValue((*la)[i], lb[i])) return false;
    }
    return true;
  }
  if (const ConfigObject* oa = a.get_if<ConfigObject>()) {
    return SameObject(*oa, *b.get_if<ConfigObject>());
  }
  return a == b;
}

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "config_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> order = config::extractJSONKeyOrder(input);

  utils::Result<ConfigMap> map = config::ParseConfigJSON(input);
  if (!map) return 0;

  utils::Result<std::string> text = config::marshalConfigWithOrder(*map, order);
  if (!text) Fail("a map that was read cannot be written", text.error().message);

  utils::Result<ConfigMap> again = config::ParseConfigJSON(*text);
  if (!again) Fail("written text does not read back", again.error().message + "\n" + *text);
  if (!SameObject(*map, *again)) Fail("map changed by writing and reading back", *text);

  // The written file's own order is the one just written, so a second save changes nothing.
  utils::Result<std::string> second =
      config::marshalConfigWithOrder(*again, config::extractJSONKeyOrder(*text));
  if (!second || *second != *text) Fail("second write differs", *text);
  return 0;
}

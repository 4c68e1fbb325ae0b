#include "platform/properties.h"

#include <platform/root_path.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// A name that could leave the property folder ("..", "/") is treated as unset.
bool valid_property_name(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok || n >= 255) return false;
  }
  return true;
}

// Property values on the target are at most 91 bytes; a file much larger is not a property.
constexpr size_t kMaxPropertyFile = 4096;

}  // namespace

std::string platform_getprop(const char* name, const char* default_value) {
  std::string fallback = default_value ? default_value : "";
  if (!valid_property_name(name)) return fallback;
  std::ifstream in(root_path((std::string("/data/property/") + name).c_str()), std::ios::binary);
  if (!in) return fallback;
  std::string value;
  char buf[512];
  while (in && value.size() < kMaxPropertyFile) {
    in.read(buf, sizeof buf);
    value.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return fallback;
  if (value.size() > kMaxPropertyFile) value.resize(kMaxPropertyFile);
  size_t eol = value.find_first_of("\r\n");
  if (eol != std::string::npos) value.resize(eol);
  return value;
}

size_t platform_getprop_c(const char* name, char* out, size_t cap, const char* default_value) {
  if (out == nullptr || cap == 0) return 0;
  std::string v = platform_getprop(name, default_value);
  size_t n = v.size() < cap - 1 ? v.size() : cap - 1;
  std::memcpy(out, v.data(), n);
  out[n] = '\0';
  return n;
}

#include "platform/properties.h"

#include <platform/root_path.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool platform_getprop_read(const char* name, std::string* value) {
  value->clear();
  if (!valid_property_name(name)) return true;
  std::string path = root_path((std::string("/data/property/") + name).c_str());
  // The property service is never a FIFO or a device: nothing here may block.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[512];
  while (ok && value->size() < kMaxPropertyFile) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    value->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) {
    value->clear();
    return false;
  }
  if (value->size() > kMaxPropertyFile) value->resize(kMaxPropertyFile);
  size_t eol = value->find_first_of("\r\n");
  if (eol != std::string::npos) value->resize(eol);
  return true;
}

std::string platform_getprop(const char* name, const char* default_value) {
  std::string fallback = default_value ? default_value : "";
  std::string value;
  if (!valid_property_name(name) || !platform_getprop_read(name, &value)) return fallback;
  // A property file that exists holds the value, even an empty one.
  std::string path = root_path((std::string("/data/property/") + name).c_str());
  if (value.empty() && access(path.c_str(), F_OK) != 0) return fallback;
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

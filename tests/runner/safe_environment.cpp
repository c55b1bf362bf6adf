// setenv, unsetenv and putenv for the test programs, in place of the C
// library's. A test changes its environment while threads of earlier tests
// (the process-wide runtime's) or of the code under test read it: the C
// library grows the array of variables by realloc and frees the one a
// reader walks, which crashes that reader. Here every change publishes a
// new array and no array or string is ever freed, so a reader sees the
// environment as it was before the change or after it, never freed memory.
// A test that needs another thread to see its change still sets it before
// that thread reads.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace {

std::mutex changes;  // one change at a time; readers take no lock

std::size_t length_of_name(const char* name) { return std::strlen(name); }

bool names(const char* entry, const char* name, std::size_t length) {
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

bool valid_name(const char* name) { return name && *name && std::strchr(name, '=') == nullptr; }

// The variables with `name` left out and `entry` (when not null) added.
void publish(const char* name, std::size_t length, char* entry) {
  char** old = __atomic_load_n(&environ, __ATOMIC_ACQUIRE);
  std::size_t count = 0;
  for (char** e = old; e && *e; ++e) ++count;
  auto fresh = static_cast<char**>(std::calloc(count + 2, sizeof(char*)));
  if (!fresh) return;
  std::size_t at = 0;
  for (char** e = old; e && *e; ++e) {
    if (!names(*e, name, length)) fresh[at++] = *e;
  }
  if (entry) fresh[at++] = entry;
  fresh[at] = nullptr;
  __atomic_store_n(&environ, fresh, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) {
  if (!valid_name(name)) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard guard(changes);
  const std::size_t length = length_of_name(name);
  if (!overwrite) {
    for (char** e = environ; e && *e; ++e)
      if (names(*e, name, length)) return 0;
  }
  const std::size_t size = length + std::strlen(value) + 2;
  auto entry = static_cast<char*>(std::malloc(size));
  if (!entry) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(entry, name, length);
  entry[length] = '=';
  std::memcpy(entry + length + 1, value, size - length - 1);
  publish(name, length, entry);
  return 0;
}

extern "C" int unsetenv(const char* name) {
  if (!valid_name(name)) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard guard(changes);
  publish(name, length_of_name(name), nullptr);
  return 0;
}

extern "C" int putenv(char* string) {
  const char* equals = std::strchr(string, '=');
  std::lock_guard guard(changes);
  if (!equals) {
    publish(string, std::strlen(string), nullptr);
    return 0;
  }
  publish(string, static_cast<std::size_t>(equals - string), string);
  return 0;
}

#include "base/uuid.h"

#include <algorithm>

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nolm {
namespace {

// The kernel's random source; it blocks only until the pool is first seeded.
void fill_random(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without randomness no id is safe to hand out; there is nothing to fall back to.
      std::fprintf(stderr, "[base err] getrandom failed: errno %d\n", errno);
      std::abort();
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

void set_version_and_variant(Uuid& uuid, std::uint8_t version) {
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | (version << 4));
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
}

// Random bytes drawn from the kernel a batch at a time: a recording makes
// an id per event, and one system call each cost more than the rest of the id.
// A forked child starts with a fresh batch, so no two processes share bytes.
struct RandomBatch {
  std::array<unsigned char, 512> bytes{};
  std::size_t used = sizeof bytes;
};

thread_local RandomBatch batch;
std::atomic<std::uint64_t> fork_count{0};
thread_local std::uint64_t batch_fork = 0;

void count_fork() { fork_count.fetch_add(1); }

void take_random(void* buffer, std::size_t size) {
  static const bool registered = [] {
    return ::pthread_atfork(nullptr, nullptr, count_fork) == 0;
  }();
  if (!registered || size > batch.bytes.size()) {
    fill_random(buffer, size);
    return;
  }
  const std::uint64_t forks = fork_count.load();
  if (batch_fork != forks || batch.bytes.size() - batch.used < size) {
    fill_random(batch.bytes.data(), batch.bytes.size());
    batch.used = 0;
    batch_fork = forks;
  }
  std::memcpy(buffer, batch.bytes.data() + batch.used, size);
  // Bytes handed out are not kept.
  std::memset(batch.bytes.data() + batch.used, 0, size);
  batch.used += size;
}

}  // namespace

// The last id's millisecond and 12-bit counter, packed as ms << 12 | counter.
// Each millisecond's counter starts at a random value below 1024; ids made
// within one millisecond count up from there, so one process's ids always
// increase (a counter that runs out borrows the next millisecond).
std::atomic<std::uint64_t> last_v7{0};

Uuid new_uuid_v7() {
  Uuid uuid;
  take_random(uuid.bytes.data() + 6, 10);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  const std::uint64_t start =
      (static_cast<std::uint64_t>(ms) << 12) | (((uuid.bytes[6] << 8) | uuid.bytes[7]) & 0x3ff);
  std::uint64_t previous = last_v7.load();
  std::uint64_t packed;
  do {
    packed = start > previous ? start : previous + 1;
  } while (!last_v7.compare_exchange_weak(previous, packed));
  const std::uint64_t unix_ms = packed >> 12;
  for (int i = 0; i < 6; ++i) {
    uuid.bytes[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  }
  uuid.bytes[6] = static_cast<std::uint8_t>((packed >> 8) & 0x0f);
  uuid.bytes[7] = static_cast<std::uint8_t>(packed & 0xff);
  set_version_and_variant(uuid, 7);
  return uuid;
}

Uuid new_uuid_v4() {
  Uuid uuid;
  fill_random(uuid.bytes.data(), uuid.bytes.size());
  set_version_and_variant(uuid, 4);
  return uuid;
}

std::string to_string(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid.bytes[i] >> 4];
    out += kHex[uuid.bytes[i] & 0x0f];
  }
  return out;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (dash ? text[i] != '-' : !hex) return false;
  }
  return true;
}

bool parses_as_uuid(std::string_view text) {
  if (text.size() == 32)
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return is_uuid_text(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36) {
    for (size_t i = 0; i < kUrn.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) != kUrn[i]) return false;
    return is_uuid_text(text.substr(kUrn.size()));
  }
  return is_uuid_text(text);
}

std::optional<std::uint64_t> uuid_v7_millis(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::uint64_t millis = 0;
  int digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0) return std::nullopt;
    if (digits < 12) millis = millis * 16 + static_cast<std::uint64_t>(value);
    ++digits;
  }
  if (text[14] != '7') return std::nullopt;
  return millis;
}

std::optional<std::uint64_t> uuid_unix_seconds(std::string_view text) {
  if (!parses_as_uuid(text)) return std::nullopt;
  // The 32 digits, without the URN's prefix, braces and hyphens.
  if (text.size() == 45) text.remove_prefix(9);
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  auto field = [&digits](size_t from, size_t count) {
    return std::stoull(digits.substr(from, count), nullptr, 16);
  };
  // Ticks of 100 ns from 1582-10-15 to 1970-01-01.
  constexpr std::uint64_t kGregorianToUnix = 0x01B21DD213814000ULL;
  std::uint64_t ticks = 0;
  switch (digits[12]) {
    case '7':
      return field(0, 12) / 1000;
    case '1':
      ticks = (field(13, 3) << 48) | (field(8, 4) << 32) | field(0, 8);
      break;
    case '6':
      ticks = (field(0, 8) << 28) | (field(8, 4) << 12) | field(13, 3);
      break;
    default:
      return std::nullopt;
  }
  return ticks < kGregorianToUnix ? 0 : (ticks - kGregorianToUnix) / 10'000'000;
}

}  // namespace nolm

#pragma once
// Records declared once. A record names its fields (JSON key, member, rules)
// in one NOLM_JSON_RECORD declaration beside its struct; its reader (from
// text or from a held value) and its writers (text or in-memory value) are
// derived from that declaration. Enumerations and internally tagged unions
// are declared the same way.
//
//   struct TaskNeed { std::string text; std::string at; };
//   NOLM_JSON_RECORD(TaskNeed, "TaskNeed",
//                    field("text", &TaskNeed::text),
//                    field("at", &TaskNeed::at))
//
// Reading rules (shared by every record): keys match exactly; an unknown key
// is skipped (or kept, for records that keep them); a key given twice fails
// with "duplicate field `k`"; at the end the first absent required field in
// declaration order fails with "missing field `k`". std::optional members may
// be absent or null. A record is also read from an array of its values in
// declaration order unless it keeps unknown keys.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.h"
#include "json/text_reader.h"
#include "json/value.h"
#include "json/value_reader.h"
#include "json/writer.h"

namespace nolm::json {

template <class T>
struct Codec;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <size_t N, class F, size_t... I>
constexpr bool for_each_index_impl(F&& f, std::index_sequence<I...>) {
  return (f(std::integral_constant<size_t, I>{}) && ...);
}
// Calls f(integral_constant<I>) for I in [0, N) while it returns true.
template <size_t N, class F>
constexpr bool for_each_index(F&& f) {
  return for_each_index_impl<N>(std::forward<F>(f), std::make_index_sequence<N>{});
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, unsigned long long>)
    return "u64";
  else if constexpr (std::is_same_v<T, long long>)
    return "i64";
  else
    return "an integer";
}

}  // namespace detail

// Opens an object (or array), reads its inside with body(), then closes it;
// an error from body() gets the position where reading stopped.
template <class S, class Body>
Status within_object(S& s, Body&& body) {
  if (auto st = s.begin_object(); !st) return st;
  Status st = body();
  Status end = s.end_object();
  if (!st) return std::unexpected(s.fix(std::move(st).error()));
  return end;
}

template <class S, class Body>
Status within_array(S& s, Body&& body) {
  if (auto st = s.begin_array(); !st) return st;
  Status st = body();
  Status end = s.end_array();
  if (!st) return std::unexpected(s.fix(std::move(st).error()));
  return end;
}

// ---------------------------------------------------------------- scalars

template <>
struct Codec<bool> {
  template <class S>
  static Status read(S& s, bool& out) {
    return s.read_bool(out, Expect{"a boolean"});
  }
  template <class W>
  static void write(W& w, bool v) {
    w.boolean(v);
  }
};

template <>
struct Codec<std::string> {
  template <class S>
  static Status read(S& s, std::string& out) {
    return s.read_string(out, Expect{"a string"});
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  template <class S>
  static Status read(S& s, T& out) {
    return read_as(s, out, Expect{detail::integer_name<T>()});
  }
  // The same, with the type named otherwise in errors ("usize", "isize").
  template <class S>
  static Status read_as(S& s, T& out, const Expect& expect) {
    Number n;
    if (auto st = s.read_number(n, expect); !st) return st;
    switch (n.type) {
      case Number::Type::Unsigned:
        if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(s.fix(invalid_value(found_unsigned(n.u), expect)));
        }
        out = static_cast<T>(n.u);
        return {};
      case Number::Type::Signed:
        if constexpr (std::is_unsigned_v<T>) {
          // "-0" is a signed zero, which every unsigned type holds.
          if (n.i != 0) return std::unexpected(s.fix(invalid_value(found_signed(n.i), expect)));
          out = 0;
          return {};
        } else {
          if (n.i < static_cast<int64_t>(std::numeric_limits<T>::min())) {
            return std::unexpected(s.fix(invalid_value(found_signed(n.i), expect)));
          }
          out = static_cast<T>(n.i);
          return {};
        }
      case Number::Type::Float:
        return std::unexpected(s.fix(invalid_type(found_float(n.f), expect)));
    }
    return {};
  }
  template <class W>
  static void write(W& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.unsigned_number(v);
    } else {
      w.signed_number(v);
    }
  }
};

template <>
struct Codec<double> {
  template <class S>
  static Status read(S& s, double& out) {
    Number n;
    if (auto st = s.read_number(n, Expect{"f64"}); !st) return st;
    switch (n.type) {
      case Number::Type::Unsigned:
        out = static_cast<double>(n.u);
        break;
      case Number::Type::Signed:
        out = static_cast<double>(n.i);
        break;
      case Number::Type::Float:
        out = n.f;
        break;
    }
    return {};
  }
  template <class W>
  static void write(W& w, double v) {
    w.float_number(v);
  }
};

// Any JSON value, held in memory with sorted keys (a repeated key keeps its
// last value).
template <>
struct Codec<nlohmann::json> {
  template <class S>
  static Status read(S& s, nlohmann::json& out) {
    if constexpr (requires { s.read_json(out); }) {
      return s.read_json(out);
    } else {
      Value v;
      if (auto st = s.read_value(v); !st) return st;
      out = v.to_json();
      return {};
    }
  }
  template <class W>
  static void write(W& w, const nlohmann::json& v) {
    w.json(v);
  }
};

// Any JSON value, held as read.
template <>
struct Codec<Value> {
  template <class S>
  static Status read(S& s, Value& out) {
    return s.read_value(out);
  }
  template <class W>
  static void write(W& w, const Value& v) {
    w.value(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class S>
  static Status read(S& s, std::optional<T>& out) {
    if (s.peek_kind() == Kind::Null) {
      out.reset();
      return s.read_null(Expect{"null"});
    }
    T value{};
    if (auto st = Codec<T>::read(s, value); !st) return st;
    out = std::move(value);
    return {};
  }
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class S>
  static Status read(S& s, std::vector<T>& out) {
    if (s.peek_kind() != Kind::Array) return std::unexpected(s.invalid_type(Expect{"a sequence"}));
    if (auto st = s.begin_array(); !st) return st;
    out.clear();
    while (true) {
      auto more = s.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      T item{};
      if (auto st = Codec<T>::read(s, item); !st) return st;
      out.push_back(std::move(item));
    }
    return s.end_array();
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

// A pair as a two-element array, read by the rules of a record's array form
// with "a tuple of size 2" as its name.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  template <class S>
  static Status read(S& s, std::pair<A, B>& out) {
    const Expect expect{"a tuple of size 2"};
    if (s.peek_kind() != Kind::Array) return std::unexpected(s.invalid_type(expect));
    return within_array(s, [&]() -> Status {
      size_t given = 0;
      auto read_part = [&](auto& part) -> Status {
        auto more = s.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(invalid_length(given, expect));
        ++given;
        return Codec<std::remove_cvref_t<decltype(part)>>::read(s, part);
      };
      if (auto st = read_part(out.first); !st) return st;
      if (auto st = read_part(out.second); !st) return st;
      size_t extra = 0;
      while (true) {
        auto more = s.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto sk = s.skip(); !sk) return sk;
        ++extra;
      }
      if (extra)
        return std::unexpected(invalid_length(given + extra, Expect{s.too_many_elements(2)}));
      return {};
    });
  }
  template <class W>
  static void write(W& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  template <class S>
  static Status read(S& s, std::map<std::string, T>& out) {
    if (s.peek_kind() != Kind::Object) return std::unexpected(s.invalid_type(Expect{"a map"}));
    if (auto st = s.begin_object(); !st) return st;
    out.clear();
    std::string_view key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      std::string owned(key);
      if (auto st = s.begin_value(); !st) return st;
      T item{};
      if (auto st = Codec<T>::read(s, item); !st) return st;
      out.insert_or_assign(std::move(owned), std::move(item));
    }
    return s.end_object();
  }
  template <class W>
  static void write(W& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------- records

// Field rules. Without a flag a field is required, unless it is a
// std::optional, which may be absent (none) or null.
enum FieldFlag : uint8_t {
  kDefault = 1,    // absent takes the member's default (also at the end of the array form)
  kOmitNone = 2,   // not written when none
  kOmitFalse = 4,  // not written when false
  kOmitEmpty = 8,  // not written when empty
};

template <class T, class M, class C>
struct Field {
  using record = T;
  using member_type = M;
  using codec = C;
  std::string_view key;
  M T::*member;
  uint8_t flags;
  // A second key that fills the same field on reading (never written).
  std::string_view alias = {};

  constexpr Field also_read_from(std::string_view other) const {
    Field f = *this;
    f.alias = other;
    return f;
  }
  constexpr bool matches(std::string_view k) const {
    return k == key || (!alias.empty() && k == alias);
  }

  constexpr bool may_be_absent() const {
    return (flags & kDefault) || detail::is_optional<M>::value;
  }
  constexpr bool omitted(const M& value) const {
    if constexpr (detail::is_optional<M>::value) {
      if ((flags & kOmitNone) && !value.has_value()) return true;
    }
    if constexpr (std::is_same_v<M, bool>) {
      if ((flags & kOmitFalse) && !value) return true;
    }
    if constexpr (requires { value.empty(); }) {
      if ((flags & kOmitEmpty) && value.empty()) return true;
    }
    return false;
  }
};

// A field read and written by its member type's codec, or by C when given.
template <class C = void, class T, class M>
constexpr auto field(std::string_view key, M T::*member, uint8_t flags = 0) {
  using Used = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<T, M, Used>{key, member, flags};
}

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  nlohmann::json T::*extra = nullptr;
  bool array_form = true;
  bool surplus_by_length = false;
  bool surplus_as_fewer = false;

  // Keys the record does not list are kept in `member` (an object value) and
  // written back after the known ones, in key order. Such a record has no
  // array form.
  constexpr RecordDesc keep_unknown(nlohmann::json T::*member) const {
    RecordDesc d = *this;
    d.extra = member;
    d.array_form = false;
    return d;
  }
  constexpr RecordDesc without_array_form() const {
    RecordDesc d = *this;
    d.array_form = false;
    return d;
  }
  // An array form too long is refused by its length also when read from
  // text, where it would otherwise be the closing bracket's "trailing
  // characters".
  constexpr RecordDesc longer_array_by_length() const {
    RecordDesc d = *this;
    d.surplus_by_length = true;
    return d;
  }
  // As above, named "fewer elements in array" from text and values alike.
  constexpr RecordDesc longer_array_as_fewer() const {
    RecordDesc d = longer_array_by_length();
    d.surplus_as_fewer = true;
    return d;
  }
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
  return RecordDesc<T, F...>{name, std::tuple<F...>{fields...}};
}

template <class T>
concept Described = requires {
  nolm_json_describe(static_cast<const T*>(nullptr));
};

// Marks the values read in its lifetime as buffered ones (see TextReader).
template <class S>
class BufferedScope {
 public:
  explicit BufferedScope(S& s) : s_(s) { s_.begin_buffered(); }
  ~BufferedScope() { s_.end_buffered(); }
  BufferedScope(const BufferedScope&) = delete;
  BufferedScope& operator=(const BufferedScope&) = delete;

 private:
  S& s_;
};

// How an array form too short is named: "struct X with K elements", or for a
// union's struct variant "struct variant U::V with K elements".
struct ShortForm {
  std::string_view head = "struct ";
  std::string_view name;
  std::string_view variant = {};
  std::string text(size_t count) const {
    std::string full(name);
    if (!variant.empty()) {
      full += "::";
      full += variant;
    }
    return struct_with_elements(head, full, count);
  }
};

template <class T, class S>
Status read_record_value(S& s, T& out);
template <class T, class S>
Status read_record_seq(S& s, T& out);

template <class T>
struct RecordCodec {
  static constexpr auto desc = nolm_json_describe(static_cast<const T*>(nullptr));
  static constexpr size_t N = std::tuple_size_v<decltype(desc.fields)>;
  static_assert(N <= 64, "a record has at most 64 fields");

  template <class S>
  static Status read(S& s, T& out) {
    return read_record_value(s, out);
  }

  template <class S>
  static Status read_object(S& s, T& out) {
    return within_object(s, [&] { return read_entries(s, out, {}); });
  }

  template <class S>
  static Status read_array(S& s, T& out, const ShortForm& short_form) {
    return within_array(s, [&] { return read_elements(s, out, short_form); });
  }

  static int find(std::string_view key) {
    int found = -1;
    detail::for_each_index<N>([&](auto I) {
      if (std::get<I>(desc.fields).matches(key)) {
        found = static_cast<int>(I);
        return false;
      }
      return true;
    });
    return found;
  }

  struct Keys {
    std::string_view key;
    std::string_view alias;
  };
  static constexpr std::array<Keys, N> kKeys = [] {
    std::array<Keys, N> keys{};
    detail::for_each_index<N>([&](auto I) {
      keys[I] = {std::get<I>(desc.fields).key, std::get<I>(desc.fields).alias};
      return true;
    });
    return keys;
  }();
  // Whether no key (or alias) names two fields, so the order they are
  // tried in cannot change which one a key finds.
  static constexpr bool kKeysDistinct = [] {
    for (size_t i = 0; i < N; ++i) {
      for (size_t j = i + 1; j < N; ++j) {
        for (std::string_view a : {kKeys[i].key, kKeys[i].alias}) {
          if (!a.empty() && (a == kKeys[j].key || a == kKeys[j].alias)) return false;
        }
      }
    }
    return true;
  }();

  // Each field's key where it is plain text that reads as it stands (see
  // TextReader::next_key), else empty.
  static constexpr std::array<std::string_view, N> kLikely = [] {
    std::array<std::string_view, N> out{};
    for (size_t i = 0; i < N; ++i) {
      bool plain = true;
      for (char c : kKeys[i].key) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') plain = false;
      }
      if (plain) out[i] = kKeys[i].key;
    }
    return out;
  }();

  // find, trying the fields from `from` on first: a file this program wrote
  // has its keys in declaration order, so the next key is most often the
  // next field's.
  static int find_from(std::string_view key, size_t from) {
    if constexpr (!kKeysDistinct || N == 0) {
      return find(key);
    } else {
      for (size_t step = 0; step < N; ++step) {
        size_t i = from + step < N ? from + step : from + step - N;
        const Keys& k = kKeys[i];
        if (same_text(k.key, key) || (!k.alias.empty() && same_text(k.alias, key)))
          return static_cast<int>(i);
      }
      return -1;
    }
  }

  static std::string_view key_of(size_t index) {
    std::string_view k;
    detail::for_each_index<N>([&](auto I) {
      if (I != index) return true;
      k = std::get<I>(desc.fields).key;
      return false;
    });
    return k;
  }

  template <size_t I, class S>
  static Status read_one(S& s, T& out) {
    const auto& f = std::get<I>(desc.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    return F::codec::read(s, out.*(f.member));
  }

  template <class S>
  static Status read_field(size_t index, S& s, T& out) {
    // One jump through a table rather than a test per field.
    static constexpr auto readers = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<Status (*)(S&, T&), N>{&read_one<I, S>...};
    }
    (std::make_index_sequence<N>{});
    return readers[index](s, out);
  }

  // The entries of an object already opened, up to its closing brace (not
  // consumed). `reserved` is a key its caller owns, such as a union's tag, and
  // `also_reserved` the tag of an enclosing union: meeting one here is a
  // duplicate.
  template <class S>
  static Status read_entries(S& s, T& out, std::string_view reserved,
                             std::string_view also_reserved = {}) {
    uint64_t seen = 0;
    size_t next = 0;  // the field after the last one read
    std::string_view key;
    while (true) {
      auto more = [&] {
        // In a file this program wrote the next key is most often the next
        // field's.
        if constexpr (N > 0 && requires { s.next_key(key, std::string_view()); }) {
          return s.next_key(key, kLikely[next]);
        } else {
          return s.next_key(key);
        }
      }();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // A key that next_key took as the expected one is that very text.
      const int index = [&] {
        if constexpr (N > 0) {
          if (!key.empty() && key.data() == kLikely[next].data()) return static_cast<int>(next);
        }
        return find_from(key, next);
      }();
      if (index < 0) {
        if (!reserved.empty() && key == reserved) return std::unexpected(duplicate_field(key));
        if (!also_reserved.empty() && key == also_reserved) {
          return std::unexpected(duplicate_field(key));
        }
        if constexpr (desc.extra != nullptr) {
          std::string owned(key);
          if (auto st = s.begin_value(); !st) return st;
          nlohmann::json& extra = out.*(desc.extra);
          if constexpr (requires { s.read_json(extra); }) {
            if (!extra.is_object()) extra = nlohmann::json::object();
            if (auto st = s.read_json(extra[std::move(owned)]); !st) return st;
          } else {
            Value v;
            if (auto st = s.read_value(v); !st) return st;
            if (!extra.is_object()) extra = nlohmann::json::object();
            extra[owned] = v.to_json();
          }
        } else {
          if (auto st = s.begin_value(); !st) return st;
          if (auto st = s.skip(); !st) return st;
        }
        continue;
      }
      const uint64_t bit = uint64_t{1} << index;
      // Named by the field's own key, also when it came under its alias.
      if (seen & bit) return std::unexpected(duplicate_field(key_of(static_cast<size_t>(index))));
      seen |= bit;
      next = static_cast<size_t>(index) + 1 < N ? static_cast<size_t>(index) + 1 : 0;
      if (auto st = s.begin_value(); !st) return st;
      if (auto st = read_field(static_cast<size_t>(index), s, out); !st) return st;
    }
    Status st;
    detail::for_each_index<N>([&](auto I) {
      const auto& f = std::get<I>(desc.fields);
      if ((seen & (uint64_t{1} << I)) || f.may_be_absent()) return true;
      st = std::unexpected(missing_field(f.key));
      return false;
    });
    return st;
  }

  // The elements of an array already opened, one per field in declaration
  // order. Missing trailing fields must have defaults; extra elements fail.
  // A missing field without a default is reported by its position, which
  // passes over the defaulted fields before it.
  template <class S>
  static Status read_elements(S& s, T& out, const ShortForm& short_form) {
    size_t given = 0;
    bool ended = false;
    Status st;
    detail::for_each_index<N>([&](auto I) {
      if (!ended) {
        auto more = s.next_element();
        if (!more) {
          st = std::unexpected(more.error());
          return false;
        }
        if (*more) {
          ++given;
          st = read_one<I>(s, out);
          return st.has_value();
        }
        ended = true;
      }
      if (std::get<I>(desc.fields).flags & kDefault) return true;
      st = std::unexpected(invalid_length(I, Expect{short_form.text(N)}));
      return false;
    });
    if (!st || ended) return st;
    // Read from text, what follows the last field is the closing bracket's
    // to refuse ("trailing characters"); buffered, the length is reported.
    if (!s.buffered() && !desc.surplus_by_length) return {};
    size_t extra = 0;
    while (true) {
      auto more = s.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto sk = s.skip(); !sk) return sk;
      ++extra;
    }
    if (extra) {
      std::string expected =
          desc.surplus_as_fewer ? std::string("fewer elements in array") : s.too_many_elements(N);
      return std::unexpected(invalid_length(given + extra, Expect{expected}));
    }
    return {};
  }

  template <class W>
  static void write(W& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }

  // The record's keys into an object the caller has opened (unions and
  // flattened records).
  template <class W>
  static void write_fields(W& w, const T& v) {
    std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, desc.fields);
    if constexpr (desc.extra != nullptr) {
      const nlohmann::json& extra = v.*(desc.extra);
      if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) {
          w.key(it.key());
          w.json(*it);
        }
      }
    }
  }

  template <class W, class F>
  static void write_field(W& w, const T& v, const F& f) {
    const auto& m = v.*(f.member);
    if (f.omitted(m)) return;
    w.key(f.key);
    F::codec::write(w, m);
  }
};

template <Described T>
struct Codec<T> : RecordCodec<T> {};

// A record from a value: an object by its keys, an array (where the record
// has an array form) by `read_record_seq`; any other kind is refused as
// "invalid type: <found>, expected struct <Name>".
template <class T, class S>
Status read_record_value(S& s, T& out) {
  using C = RecordCodec<T>;
  Kind k = s.peek_kind();
  if (k == Kind::Object) return C::read_object(s, out);
  if (k == Kind::Array && C::desc.array_form) return read_record_seq(s, out);
  return std::unexpected(s.invalid_type(Expect{"struct ", C::desc.name}));
}

// A record from an array, its elements the fields in declaration order: a
// missing element without a default is "invalid length <position>, expected
// struct <Name> with <n> elements", and elements left over are refused by
// the array's length.
template <class T, class S>
Status read_record_seq(S& s, T& out) {
  using C = RecordCodec<T>;
  return C::read_array(s, out, ShortForm{"struct ", C::desc.name});
}

// ---------------------------------------------------------------- enumerations

// A value without data on the wire: its name as a string, or an object whose
// only key is the name and whose value read_unit() accepts. from_name(name)
// stores the value named.
template <class S, class FromName, class ReadUnit>
Status read_named_unit(S& s, FromName&& from_name, ReadUnit&& read_unit) {
  Kind k = s.peek_kind();
  if (k == Kind::String) {
    std::string_view name;
    if (auto st = s.read_str(name, Expect{"a string"}); !st) return st;
    if (auto st = from_name(name); !st) return std::unexpected(s.fix(std::move(st).error()));
    return {};
  }
  if (k != Kind::Object) return std::unexpected(s.enum_kind_error(Expect{"string or map"}));
  return within_object(s, [&]() -> Status {
    std::string_view key;
    auto more = s.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(invalid_value(kFoundMap, Expect{"map with a single key"}));
    if (auto r = from_name(key); !r) return r;
    if (auto r = s.begin_value(); !r) return r;
    if (auto r = read_unit(); !r) return r;
    auto again = s.next_key(key);
    if (!again) return std::unexpected(again.error());
    if (*again) return std::unexpected(invalid_value(kFoundMap, Expect{"map with a single key"}));
    return {};
  });
}

// A value of an enumeration without data, written as its wire string and
// read from that string or from an object whose only key is it (with null).
template <class E, size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::pair<std::string_view, E>, N> values;
};

template <class E, class... P>
constexpr auto enumeration(std::string_view name, P... values) {
  return EnumDesc<E, sizeof...(P)>{name, {std::pair<std::string_view, E>(values)...}};
}

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  nolm_json_enum(static_cast<const E*>(nullptr));
};

// Several names may share a value: each is read and listed in errors in its
// place, and the last of them is written.
//
// Optional per enumeration: `nolm_json_enum_alias(const E*, std::string_view,
// E&)` accepts further wire strings on reading (never written), and
// `constexpr bool nolm_json_enum_empty_map(const E*)` returning true lets the
// one-key object form hold an empty object where null stands.
template <DescribedEnum E>
struct Codec<E> {
  static constexpr auto desc = nolm_json_enum(static_cast<const E*>(nullptr));

  static constexpr auto names() {
    std::array<std::string_view, desc.values.size()> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = desc.values[i].first;
    return out;
  }
  static constexpr auto kNames = names();

  static Status from_name(std::string_view s, E& out) {
    for (const auto& [name, value] : desc.values) {
      if (same_text(name, s)) {
        out = value;
        return {};
      }
    }
    if constexpr (requires(E e) { nolm_json_enum_alias(static_cast<const E*>(nullptr), s, e); }) {
      if (nolm_json_enum_alias(static_cast<const E*>(nullptr), s, out)) return {};
    }
    return std::unexpected(unknown_variant(s, kNames));
  }

  template <class S>
  static Status read(S& s, E& out) {
    return read_named_unit(
        s, [&](std::string_view name) { return from_name(name, out); },
        [&] { return read_unit(s); });
  }

  template <class S>
  static Status read_unit(S& s) {
    if constexpr (requires { requires nolm_json_enum_empty_map(static_cast<const E*>(nullptr)); }) {
      if (s.peek_kind() == Kind::Object) {
        if (auto r = s.begin_object(); !r) return r;
        std::string_view key;
        auto any = s.next_key(key);
        if (!any) return std::unexpected(any.error());
        if (*any) return std::unexpected(invalid_type(kFoundMap, Expect{"unit variant"}));
        return s.end_object();
      }
    }
    return s.read_null(Expect{"unit variant"});
  }

  static std::string_view to_name(E v) {
    std::string_view found;
    for (const auto& [name, value] : desc.values) {
      if (value == v) found = name;
    }
    return found;
  }

  template <class W>
  static void write(W& w, E v) {
    w.string(to_name(v));
  }
};

// ---------------------------------------------------------------- unions

// A union tagged internally: one object holds the tag key and the chosen
// alternative's keys. V is a std::variant of described records (an empty
// record for a variant without data).
template <class V, size_t N>
struct UnionDesc {
  std::string_view name;
  std::string_view tag_key;
  std::array<std::string_view, N> tags;
  // For struct variants, their names ("struct variant U::V with K elements");
  // empty for variants that wrap a record of their own.
  std::array<std::string_view, N> variant_names{};
  // The alternative that takes every tag not listed, or -1.
  int catch_all = -1;
  // A tag may be given as its position in the list.
  bool index_tags = false;
};

template <class V>
concept DescribedUnion = requires {
  nolm_json_union(static_cast<const V*>(nullptr));
};

// The catch-all alternative may have a member `wire_tag` (std::string): it
// receives the unlisted tag on reading and is written in its place.
// Alternatives are read and written through Codec<Alt>, so an alternative
// whose keys do not follow the record rules may specialize Codec with
// read_entries, read_elements and write_fields of its own. An alternative may
// itself be a described union: its tag and keys then stand in the same
// object, beside this union's tag.
template <DescribedUnion V>
struct Codec<V> {
  static constexpr auto desc = nolm_json_union(static_cast<const V*>(nullptr));
  static constexpr size_t N = std::variant_size_v<V>;
  static_assert(desc.tags.size() == N, "one tag per alternative");
  // Whether the tag's key reads as it stands in the text (see TextReader::next_key).
  static constexpr bool kTagPlain = [] {
    for (char c : desc.tag_key) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
  }();

  template <class S>
  static Status read_tag(S& s, size_t& index, std::string& unlisted) {
    Kind k = s.peek_kind();
    if (k == Kind::String) {
      std::string_view tag;
      if (auto st = s.read_str(tag, Expect{"variant identifier"}); !st) return st;
      for (size_t i = 0; i < N; ++i) {
        if (same_text(desc.tags[i], tag)) {
          index = i;
          return {};
        }
      }
      if (desc.catch_all >= 0) {
        index = static_cast<size_t>(desc.catch_all);
        unlisted.assign(tag);
        return {};
      }
      return std::unexpected(unknown_variant(tag, desc.tags));
    }
    if (k == Kind::Number && desc.index_tags) {
      Number n;
      if (auto st = s.read_number(n, Expect{"variant identifier"}); !st) return st;
      if (n.type == Number::Type::Unsigned) {
        if (n.u < N) {
          index = static_cast<size_t>(n.u);
          return {};
        }
        std::string expected = "variant index 0 <= i < " + std::to_string(N);
        return std::unexpected(invalid_value(found_unsigned(n.u), Expect{expected}));
      }
      return std::unexpected(invalid_type(n.found(), Expect{"variant identifier"}));
    }
    return std::unexpected(s.invalid_type(Expect{"variant identifier"}));
  }

  template <size_t I>
  static auto& emplace(V& out, const std::string& unlisted) {
    auto& alt = out.template emplace<I>();
    if constexpr (requires { alt.wire_tag; }) alt.wire_tag = unlisted;
    return alt;
  }

  template <size_t I, class S>
  static Status read_entries_of(S& s, V& out, const std::string& unlisted,
                                std::string_view reserved, std::string_view also_reserved) {
    auto& alt = emplace<I>(out, unlisted);
    using Alt = std::variant_alternative_t<I, V>;
    if constexpr (requires { Codec<Alt>::read_entries(s, alt, reserved, also_reserved); }) {
      return Codec<Alt>::read_entries(s, alt, reserved, also_reserved);
    } else {
      return Codec<Alt>::read_entries(s, alt, reserved);
    }
  }

  template <class S>
  static Status read_entries_as(size_t index, S& s, V& out, const std::string& unlisted,
                                std::string_view reserved, std::string_view also_reserved = {}) {
    // One jump through a table: a union may have some tens of alternatives.
    using Reader = Status (*)(S&, V&, const std::string&, std::string_view, std::string_view);
    static constexpr auto readers = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<Reader, N>{&read_entries_of<I, S>...};
    }
    (std::make_index_sequence<N>{});
    return readers[index](s, out, unlisted, reserved, also_reserved);
  }

  template <class S>
  static Status read_elements_as(size_t index, S& s, V& out, const std::string& unlisted) {
    Status st;
    detail::for_each_index<N>([&](auto I) {
      if (I != index) return true;
      auto& alt = emplace<I>(out, unlisted);
      using Alt = std::variant_alternative_t<I, V>;
      ShortForm form = desc.variant_names[I].empty()
                           ? ShortForm{"struct ", Codec<Alt>::desc.name}
                           : ShortForm{"struct variant ", desc.name, desc.variant_names[I]};
      st = Codec<Alt>::read_elements(s, alt, form);
      return false;
    });
    return st;
  }

  // Read from text with the tag standing later: the entries are passed over
  // once to find it, then read in place with the tag's entry hidden. False
  // when anything there fails, and the caller reads them held, as before, so
  // every failure is the held reading's own.
  template <class S>
  static bool read_entries_around_tag(S& s, V& out, std::string_view reserved,
                                      const typename S::Mark& start) {
    s.rewind(start);
    size_t index = 0;
    std::string unlisted;
    size_t tag_end = 0;
    std::string_view key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return false;
      if (!*more) break;
      if (key == desc.tag_key) {
        if (tag_end != 0) return false;
        tag_end = s.offset();
        if (!s.begin_value() || !read_tag(s, index, unlisted)) return false;
      } else {
        if (!reserved.empty() && key == reserved) return false;
        if (!s.begin_value() || !s.skip()) return false;
      }
    }
    if (tag_end == 0) return false;
    s.rewind(start);
    if (!s.hide_entry(tag_end)) return false;
    bool read = read_entries_as(index, s, out, unlisted, desc.tag_key, reserved).has_value();
    s.show_entry();
    return read;
  }

  // The entries of an object already opened, up to its closing brace: the
  // tag may stand anywhere among them. `reserved` is the tag of an enclosing
  // union when this one is spread into one of its alternatives (a newtype
  // variant over a union): meeting it here is a duplicate.
  template <class S>
  static Status read_entries(S& s, V& out, std::string_view reserved) {
    BufferedScope<S> buffered(s);
    std::string_view key;
    if constexpr (requires { s.mark(); }) {
      const auto start = s.mark();
      // Our writers put the tag first.
      auto more = [&] {
        if constexpr (kTagPlain && requires { s.next_key(key, desc.tag_key); }) {
          return s.next_key(key, desc.tag_key);
        } else {
          return s.next_key(key);
        }
      }();
      if (!more || !*more || same_text(key, desc.tag_key))
        return read_entries_from(s, out, reserved, key, more);
      if (read_entries_around_tag(s, out, reserved, start)) return {};
      s.rewind(start);
      more = s.next_key(key);
      return read_entries_from(s, out, reserved, key, more);
    } else {
      auto more = s.next_key(key);
      return read_entries_from(s, out, reserved, key, more);
    }
  }

  // From the first key on (`more` what reading it gave): the tag first is
  // read in place; a tag later holds the entries before and after it until
  // it is known.
  template <class S>
  static Status read_entries_from(S& s, V& out, std::string_view reserved, std::string_view key,
                                  std::expected<bool, Error>& more) {
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(missing_field(desc.tag_key));
    size_t index = 0;
    std::string unlisted;
    if (same_text(key, desc.tag_key)) {
      // The tag comes first, as our writers put it: read the rest in place.
      if (auto r = s.begin_value(); !r) return r;
      if (auto r = read_tag(s, index, unlisted); !r) return r;
      return read_entries_as(index, s, out, unlisted, desc.tag_key, reserved);
    }
    // The tag stands later: hold the other entries until it is known.
    std::vector<Value::Member> held;
    bool tagged = false;
    while (true) {
      if (same_text(key, desc.tag_key)) {
        if (tagged) return std::unexpected(duplicate_field(desc.tag_key));
        tagged = true;
        if (auto r = s.begin_value(); !r) return r;
        if (auto r = read_tag(s, index, unlisted); !r) return r;
      } else if (!reserved.empty() && key == reserved) {
        return std::unexpected(duplicate_field(key));
      } else {
        std::string owned(key);
        if (auto r = s.begin_value(); !r) return r;
        Value v;
        if (auto r = s.read_value(v); !r) return r;
        held.emplace_back(std::move(owned), std::move(v));
      }
      more = s.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    if (!tagged) return std::unexpected(missing_field(desc.tag_key));
    Value object = Value::object(std::move(held));
    ValueReader inner(object);
    if (auto r = inner.begin_object(); !r) return r;
    return read_entries_as(index, inner, out, unlisted, {});
  }

  // The elements of an array already opened: the tag, then the chosen
  // alternative's values.
  template <class S>
  static Status read_elements(S& s, V& out, const ShortForm& = {}) {
    BufferedScope<S> buffered(s);
    auto more = s.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(missing_field(desc.tag_key));
    size_t index = 0;
    std::string unlisted;
    if (auto r = read_tag(s, index, unlisted); !r) return r;
    return read_elements_as(index, s, out, unlisted);
  }

  template <class S>
  static Status read_object(S& s, V& out) {
    return within_object(s, [&] { return read_entries(s, out, {}); });
  }

  template <class S>
  static Status read_array(S& s, V& out) {
    return within_array(s, [&] { return read_elements(s, out); });
  }

  template <class S>
  static Status read(S& s, V& out) {
    Kind k = s.peek_kind();
    if (k == Kind::Object) return read_object(s, out);
    if (k == Kind::Array) return read_array(s, out);
    return std::unexpected(s.invalid_type(Expect{"internally tagged enum ", desc.name}));
  }

  static std::string_view tag_of(const V& v) { return desc.tags[v.index()]; }

  // The tag and the alternative's keys into an object the caller has opened.
  template <class W>
  static void write_fields(W& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          std::string_view tag = desc.tags[v.index()];
          if constexpr (requires { alt.wire_tag; }) {
            if (!alt.wire_tag.empty()) tag = alt.wire_tag;
          }
          w.key(desc.tag_key);
          w.string(tag);
          Codec<Alt>::write_fields(w, alt);
        },
        v);
  }

  template <class W>
  static void write(W& w, const V& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

// ---------------------------------------------------------------- entry points

// Reads a whole text into `out` (a fresh value); only white space may follow
// the value.
template <class T>
Status read_text_into(std::string_view text, T& out) {
  TextReader reader(text);
  if (auto st = Codec<T>::read(reader, out); !st) {
    return std::unexpected(reader.fix(std::move(st).error()));
  }
  return reader.finish();
}

// The readers below read into the result they return, one named value, so
// that the value is never moved: a move of a large record visits all its fields.

// Reads a whole text as T; only white space may follow the value.
template <class T>
Result<T> from_str(std::string_view text) {
  Result<T> out{std::in_place};
  if (auto st = read_text_into(text, *out); !st) out = std::unexpected(std::move(st).error());
  return out;
}

// Reads T from a held value (failures carry no position).
template <class T>
Result<T> from_value(const Value& value) {
  ValueReader reader(value);
  Result<T> out{std::in_place};
  if (auto st = Codec<T>::read(reader, *out); !st) out = std::unexpected(std::move(st).error());
  return out;
}

// Reads T from an in-memory value (command arguments and the like); an
// array form with too many elements says "expected fewer elements in array".
template <class T>
Result<T> from_json(const nlohmann::json& value) {
  Value held = Value::from_json(value);
  ValueReader reader(held, ValueReader::Origin::Parsed);
  Result<T> out{std::in_place};
  if (auto st = Codec<T>::read(reader, *out); !st) out = std::unexpected(std::move(st).error());
  return out;
}

// Compact text, keys in declaration order.
template <class T>
std::string to_string(const T& value) {
  TextWriter w;
  Codec<T>::write(w, value);
  return w.take();
}

// Pretty text: two-space indent, no line break after the last bracket.
template <class T>
std::string to_pretty_string(const T& value) {
  TextWriter w(true);
  Codec<T>::write(w, value);
  return w.take();
}

// The in-memory value: objects keep their keys sorted by bytes.
template <class T>
nlohmann::json to_json(const T& value) {
  ValueBuilder b;
  Codec<T>::write(b, value);
  return b.take();
}

}  // namespace nolm::json

// Declares the JSON form of a record; place it right after the struct, in the
// struct's namespace. The fields are `field(...)` calls.
#define NOLM_JSON_RECORD(Type, Name, ...)                               \
  [[maybe_unused]] constexpr auto nolm_json_describe(const Type*) {     \
    using namespace ::nolm::json;                                       \
    return ::nolm::json::record<Type>(Name __VA_OPT__(, ) __VA_ARGS__); \
  }

// The same with a full descriptor expression, for options such as
// `.keep_unknown(&Type::extra)`.
#define NOLM_JSON_RECORD_DESC(Type, ...)                            \
  [[maybe_unused]] constexpr auto nolm_json_describe(const Type*) { \
    using namespace ::nolm::json;                                   \
    return __VA_ARGS__;                                             \
  }

// Declares an enumeration's wire strings: {"idle", Status::Idle}, ...
#define NOLM_JSON_ENUM(Type, Name, ...)                                                \
  [[maybe_unused]] constexpr auto nolm_json_enum(const Type*) {                        \
    using P = std::pair<std::string_view, Type>;                                       \
    return ::nolm::json::EnumDesc<Type, std::initializer_list<P>{__VA_ARGS__}.size()>{ \
        Name, {{__VA_ARGS__}}};                                                        \
  }

// Declares an internally tagged union over a std::variant type V:
// NOLM_JSON_UNION(V, (UnionDesc<V, N>{...}))
#define NOLM_JSON_UNION(Type, ...)                               \
  [[maybe_unused]] constexpr auto nolm_json_union(const Type*) { \
    using namespace ::nolm::json;                                \
    return __VA_ARGS__;                                          \
  }

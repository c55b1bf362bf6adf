#pragma once
// An id or name from outside (a session, a server, a tunnel) that becomes
// one component of a path: only a PathId, checked once against its form, is
// joined to a folder, so no "..", "/" or option-like text reaches one.

#include <optional>
#include <string>
#include <string_view>

namespace nolm {

enum class PathIdForm {
  // A file of the data directory: 1 to 128 letters, digits, '-', '_' or
  // '.', not starting with '.' or '-' (a leading "-" would read as an option
  // where the id goes on a command line).
  file,
  // A machine's id: letters, digits, '-' and '_'.
  machine,
  // A tunnel's name: 1 to 64 lower-case letters, digits, '-' and '_'.
  tunnel,
};

class PathId {
 public:
  // The id when it has the form; none otherwise.
  static std::optional<PathId> of(std::string_view text, PathIdForm form);

  const std::string& text() const { return text_; }

 private:
  explicit PathId(std::string_view text) : text_(text) {}
  std::string text_;
};

bool is_path_id(std::string_view text, PathIdForm form);

}  // namespace nolm

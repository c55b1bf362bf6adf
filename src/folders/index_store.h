#pragma once
// The quick-open indexes' file lists kept between uses: an LMDB environment
// in the data directory holds, for each root (keyed by the SHA-256 of its
// text), the files its index last held. A new index answers from it at once
// while its scan sets it right. Used by the file index only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nolm::folders {

// At most this many roots keep a stored list; the least recently stored go.
inline constexpr std::size_t kStoredRoots = 16;

// Where the lists live (the server's "file-index"); until this is called,
// and when the folder cannot be opened, nothing is stored.
void use_file_index_store(std::filesystem::path folder);

std::optional<std::vector<std::string>> load_stored_files(const std::string& root);
// Replaces the root's list; a failure is logged, never thrown.
void store_files(const std::string& root, const std::vector<std::string>& files);

// Tests: closes the environment (it is opened again on the next use).
void close_file_index_store_for_tests();

}  // namespace nolm::folders

#pragma once
// The baseline several benchmarks print beside their own figure: a plain
// read of a file and a DOM parse of its JSON.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace bench {

inline nlohmann::json read_and_parse(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

}  // namespace bench

#pragma once
// A data directory of the test's own, and a model catalogue whose system
// model folder the test can fill or leave empty.

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"
#include "transcription/catalogue.h"

namespace nolm::transcription {

namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

class DataDirTest : public ::testing::Test {
 protected:
  DataDirTest() : env_("NOLM_HOME", (root / "data").c_str()) { store::forget_data_dir_for_tests(); }
  ~DataDirTest() override { store::forget_data_dir_for_tests(); }

  fs::path data() const { return root / "data"; }
  fs::path models() const { return data() / "models"; }

  // A file of `size` bytes without writing them.
  static void sized_file(const fs::path& path, uint64_t size) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "");
    fs::resize_file(path, size);
  }

  // The folder of the system model with its three parts.
  fs::path system_model() const {
    fs::path dir = root / "sphinx";
    fs::create_directories(dir / "en-us");
    testing::write_file(dir / "en-us.lm.bin", "lm");
    testing::write_file(dir / "cmudict-en-us.dict", "dict");
    return dir;
  }

  testing::TempDir root;
  testing::ScopedEnv env_;
};

}  // namespace nolm::transcription

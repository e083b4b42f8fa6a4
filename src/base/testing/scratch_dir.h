// ScratchDir (tests only): a fresh folder under the system's temporary folder,
// removed with everything in it when the object goes. One per test.
#ifndef ZORVEX_BASE_TESTING_SCRATCH_DIR_H_
#define ZORVEX_BASE_TESTING_SCRATCH_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zorvex::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` below the folder.
  std::string File(const std::string& relative) const { return path_ + "/" + relative; }
  // Letters and digits unique to this folder, for names that must not clash
  // between tests running at the same time (tables of a shared server).
  std::string Tag() const {
    std::string tag;
    for (char c : std::filesystem::path(path_).filename().string()) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        tag += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
    }
    return tag;
  }

 private:
  std::string path_;
};

}  // namespace zorvex::testing

#endif  // ZORVEX_BASE_TESTING_SCRATCH_DIR_H_

// A fresh folder under /tmp for one test, and reading back what lands in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace unittest {

// Made at construction, removed with everything in it at destruction.
class TempFolder {
 public:
  TempFolder() {
    char made[] = "/tmp/velmo-unit-XXXXXX";
    if (mkdtemp(made) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = made;
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The bytes of the file at `path`, or "(none)" when there is none to read.
inline std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(none)";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace unittest

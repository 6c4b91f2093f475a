// New files put in place together, keeping the ones they replace until the
// change is kept or undone. install stages every file before it stops the old
// service and, should the new service not start, puts the old files back so
// that the old service can run again.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "src/files.hpp"

// Appended to a final path to name the file it held before the files in
// place were replaced, until they are kept or undone.
inline constexpr const char* previousSuffix = ".old";

class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(StagedFiles&&) = default;
  StagedFiles& operator=(StagedFiles&&) = delete;

  // Completes `file` (see Replacement::complete) and holds it until
  // putInPlace; dropped files that were never put in place are removed.
  Error add(Replacement file);

  // In the order they were added: keeps the file at each final path (a hard
  // link at the final path plus ".old", made without following a link, so the
  // final path never stands empty), then commits the new file over it. Stops
  // at the first failure; undo() then puts back what was replaced so far.
  Error putInPlace();

  // Puts back, in reverse order, what putInPlace replaced: the kept file
  // renamed onto its final path, or the new file removed where there was
  // none. Goes on past a failure and returns the first.
  Error undo();

  // Removes the kept files: the new ones stay.
  void keep();

 private:
  struct Entry {
    Replacement file;
    bool placed = false;
    bool hadPrevious = false;
  };
  std::vector<Entry> entries_;
};

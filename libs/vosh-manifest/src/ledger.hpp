#pragma once

// The two records kept beside the manifest that make wiring undoable: the
// set of files each tool's installs have written, with the snapshot taken
// before the first write of each ("wired-files.json"), and the journal of the
// installs under way ("install-journal.json"). Both are small JSON files of
// our own, replaced atomically like the manifest.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vosh_core/error.hpp"

namespace vosh_manifest::ledger {

using vosh_core::Result;

struct WrittenFile {
  std::filesystem::path path;
  std::filesystem::path snapshot;  // taken before the tool's first write
  // Set while a link is put back: its target's bytes and the link are two
  // writes, and start-up finishes what a crash between them left.
  bool restoring = false;
};

struct ToolWrites {
  std::vector<WrittenFile> files;
  std::vector<std::filesystem::path> created_dirs;  // outermost first
};

struct WrittenSet {
  std::map<std::string, ToolWrites> tools;
};

struct JournalFile {
  std::filesystem::path path;
  std::filesystem::path snapshot;    // the file as it was before this install
  bool added = false;                // this install put it in the written set
  std::vector<std::string> written;  // SHA-256 of each text written
};

struct JournalEntry {
  std::string tool;
  std::optional<std::filesystem::path> batch;
  nlohmann::json prior;  // the receipt before the install, null for none
  std::vector<JournalFile> files;
  std::vector<std::filesystem::path> created_dirs;
};

struct Journal {
  std::vector<JournalEntry> installs;
};

// A missing file reads as empty; an empty record removes the file.
Result<WrittenSet> load_written(const std::filesystem::path& path);
Result<void> save_written(const std::filesystem::path& path, const WrittenSet& set);
Result<Journal> load_journal(const std::filesystem::path& path);
Result<void> save_journal(const std::filesystem::path& path, const Journal& journal);

// SHA-256 of the file's bytes (symbolic links followed); none when nothing
// is there.
Result<std::optional<std::string>> current_digest(const std::filesystem::path& file);

// Removes the directories (outermost first in `dirs`) that are empty.
void remove_created_dirs(const std::vector<std::filesystem::path>& dirs);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

template <class T>
T* find_path(std::vector<T>& items, const std::filesystem::path& path) {
  for (auto& item : items)
    if (same_path(item.path, path)) return &item;
  return nullptr;
}

template <class T>
const T* find_path(const std::vector<T>& items, const std::filesystem::path& path) {
  for (const auto& item : items)
    if (same_path(item.path, path)) return &item;
  return nullptr;
}

}  // namespace vosh_manifest::ledger

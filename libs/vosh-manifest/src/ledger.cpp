/*
 * Turns the written set and the install journal into JSON files and back, and offers the path,
 * digest and directory helpers that recovery uses with them. Loading runs through load_doc, which
 * checks the envelope, and then a reader under guarded, which turns exceptions into errors naming
 * the file. Saving builds a document and hands it to save_doc, which replaces the file or, for an
 * empty record, unlinks it. No state is held between calls, so a caller loads, changes and saves a
 * whole record.
 */
#include "ledger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "vosh_manifest/atomic.hpp"

namespace vosh_manifest::ledger {

namespace fs = std::filesystem;
using nlohmann::json;
using vosh_core::fail;
using vosh_core::VoshError;

namespace {

constexpr int kVersion = 1;

// An empty optional means the file does not exist, which the loaders turn into an empty record;
// any other read or parse failure stays an error, so a damaged record is not mistaken for an empty
// one.
Result<std::optional<json>> load_doc(const fs::path& path) {
  auto bytes = vosh_core::read_capped_bytes(path, vosh_core::STORED_STATE_CAP);
  if (!bytes) {
    if (vosh_core::is_not_found(bytes.error())) return std::optional<json>();
    return fail(bytes.error());
  }
  auto doc = vosh_core::parse_json(*bytes);
  if (!doc) return fail(VoshError::config_parse(path, doc.error().display()));
  // A document without a version reads as 0 here and is refused like one with a different number.
  if (!doc->is_object() || doc->value("version", 0) != kVersion)
    return fail(VoshError::config_parse(path, "not a record this binary wrote"));
  return std::optional<json>(std::move(*doc));
}

Result<void> save_doc(const fs::path& path, const json& doc, bool empty) {
  if (empty) {
    // ENOENT counts as success, so saving an empty record twice in a row works.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(VoshError::last_os_error());
    return {};
  }
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8, which a native path can be; the save then
    // fails before the existing file is touched.
    text = doc.dump(2);
  } catch (const std::exception& e) {
    return fail(VoshError::json(vosh_core::json_error_text(e)));
  }
  text += '\n';
  return atomic_write_bytes(path, text);
}

// Reads the members this binary wrote; a wrong type is a malformed record.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw std::runtime_error(std::string("bad ") + key);
  return it->get<std::string>();
}

std::vector<fs::path> paths(const json& j, const char* key) {
  std::vector<fs::path> out;
  auto it = j.find(key);
  // An absent list reads as empty, whereas str throws for an absent member.
  if (it == j.end()) return out;
  for (const auto& p : *it) out.emplace_back(p.get<std::string>());
  return out;
}

json path_list(const std::vector<fs::path>& items) {
  json out = json::array();
  for (const auto& p : items) out.push_back(p.native());
  return out;
}

// The readers build their result by value and throw at the first bad member, so a caller gets
// either the whole record or an error, not a half-filled one.
template <class T>
Result<T> guarded(const fs::path& path, T (*read)(const json&), const json& doc) {
  try {
    return read(doc);
  } catch (const std::exception& e) {
    return fail(VoshError::config_parse(path, std::string("malformed record: ") + e.what()));
  }
}

WrittenSet read_written(const json& doc) {
  WrittenSet set;
  for (const auto& [tool, t] : doc.at("tools").items()) {
    ToolWrites w;
    for (const auto& f : t.at("files")) {
      auto restoring = f.find("restoring");
      // Optional on reading because save_written writes the member only when it is true.
      w.files.push_back(
          {str(f, "path"), str(f, "snapshot"), restoring != f.end() && restoring->get<bool>()});
    }
    w.created_dirs = paths(t, "created_dirs");
    set.tools.emplace(tool, std::move(w));
  }
  return set;
}

Journal read_journal(const json& doc) {
  Journal j;
  for (const auto& e : doc.at("installs")) {
    JournalEntry entry;
    entry.tool = str(e, "tool");
    if (auto b = e.find("batch"); b != e.end() && b->is_string())
      entry.batch = fs::path(b->get<std::string>());
    // Null stands for no earlier receipt; recovery compares this value with the current receipt
    // and erases the tool's receipt when undoing an install whose prior is null.
    entry.prior = e.value("prior", json());
    for (const auto& f : e.at("files")) {
      JournalFile file{str(f, "path"), str(f, "snapshot"), f.at("added").get<bool>(), {}};
      for (const auto& d : f.at("written")) file.written.push_back(d.get<std::string>());
      entry.files.push_back(std::move(file));
    }
    entry.created_dirs = paths(e, "created_dirs");
    j.installs.push_back(std::move(entry));
  }
  return j;
}

}  // namespace

// Compares spelling only: "/a/./b" equals "/a/b", but symbolic links are not resolved and neither
// path has to exist.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

Result<WrittenSet> load_written(const fs::path& path) {
  VOSH_TRY(doc, load_doc(path));
  if (!doc) return WrittenSet{};
  return guarded<WrittenSet>(path, read_written, *doc);
}

Result<void> save_written(const fs::path& path, const WrittenSet& set) {
  json tools = json::object();
  for (const auto& [tool, w] : set.tools) {
    json files = json::array();
    for (const auto& f : w.files) {
      json file = {{"path", f.path.native()}, {"snapshot", f.snapshot.native()}};
      if (f.restoring) file["restoring"] = true;
      files.push_back(std::move(file));
    }
    tools[tool] = {{"files", std::move(files)}, {"created_dirs", path_list(w.created_dirs)}};
  }
  // Emptiness is judged by tools alone, so a tool entry with no files or directories still keeps
  // the file on disk; recovery erases such entries before saving.
  return save_doc(path, {{"version", kVersion}, {"tools", std::move(tools)}}, set.tools.empty());
}

Result<Journal> load_journal(const fs::path& path) {
  VOSH_TRY(doc, load_doc(path));
  if (!doc) return Journal{};
  return guarded<Journal>(path, read_journal, *doc);
}

Result<void> save_journal(const fs::path& path, const Journal& journal) {
  json installs = json::array();
  // Array order is install order, and recovery walks it backwards to undo the latest install
  // first.
  for (const auto& e : journal.installs) {
    json files = json::array();
    for (const auto& f : e.files) {
      files.push_back({{"path", f.path.native()},
                       {"snapshot", f.snapshot.native()},
                       {"added", f.added},
                       {"written", f.written}});
    }
    installs.push_back({{"tool", e.tool},
                        {"batch", e.batch ? json(e.batch->native()) : json()},
                        {"prior", e.prior},
                        {"files", std::move(files)},
                        {"created_dirs", path_list(e.created_dirs)}});
  }
  return save_doc(path, {{"version", kVersion}, {"installs", std::move(installs)}},
                  journal.installs.empty());
}

Result<std::optional<std::string>> current_digest(const fs::path& file) {
  // lstat looks at the path itself, so only a missing entry returns here; a link goes on to the
  // read, which follows it.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(VoshError::last_os_error());
  }
  auto bytes = vosh_core::read_capped_bytes(file, vosh_core::STORED_STATE_CAP);
  if (!bytes) {
    // A dangling link reads as nothing there, as its snapshot does.
    if (vosh_core::is_not_found(bytes.error())) return std::optional<std::string>();
    return fail(bytes.error());
  }
  return std::optional<std::string>(vosh_core::sha256_hex(*bytes));
}

// With "/a" then "/a/b" in the list, "/a/b" goes first, which can leave "/a" empty for the next
// rmdir; a file in "/a/b" keeps both.
void remove_created_dirs(const std::vector<fs::path>& dirs) {
  // Innermost first; a directory that is not empty (or gone) stays as it is.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) (void)::rmdir(it->c_str());
}

}  // namespace vosh_manifest::ledger

/*
 * Walks each file's path through an in-memory tree of the names given out so far, starting at the
 * top for every file. A folder component enters the planned folder of that name or creates it,
 * unless a file holds the name, while the last component needs a name that neither a file nor a
 * folder has. Earlier entries therefore keep the plain names, and the disk is not consulted.
 */
#include "app/export/folder_plan.hpp"

#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "app/export/names.hpp"

namespace zof::app {
namespace {

// The names taken so far in one folder of the plan.
struct Folder {
  std::map<std::string, std::unique_ptr<Folder>, std::less<>> folders;
  std::set<std::string, std::less<>> files;

  bool taken(std::string_view name) const { return folders.contains(name) || files.contains(name); }
};

}  // namespace

Result<std::vector<std::string>> plan_folder(const std::vector<FileEntry>& files) {
  Folder top;
  std::vector<std::string> planned;
  planned.reserve(files.size());
  for (const FileEntry& file : files) {
    std::vector<std::string_view> parts = split_entry_name(file.path);
    Folder* at = &top;
    std::string path;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      std::string chosen;
      for (unsigned n = 0; n < kNameCandidates && chosen.empty(); ++n) {
        std::string candidate = free_name_candidate(parts[i], n);
        if (!last) {
          // A folder of this name is this folder too; a file of this name is in the way.
          auto it = at->folders.find(candidate);
          // After the file "a/b", the entry "a/b/c.txt" finds "b" taken by a file and creates "b
          // (1)". A later "a/b/d.txt" skips "b" in the same way and then enters that "b (1)".
          if (it == at->folders.end() && at->files.contains(candidate)) continue;
          if (it == at->folders.end()) it = at->folders.emplace(candidate, std::make_unique<Folder>()).first;
          chosen = std::move(candidate);
          at = it->second.get();
        } else if (!at->taken(candidate)) {
          at->files.insert(candidate);
          chosen = std::move(candidate);
        }
      }
      if (chosen.empty()) {
        return Error(last ? "could not find a free file name after 100 attempts"
                          : "could not find a free folder name after 100 attempts");
      }
      if (!path.empty()) path.push_back('/');
      path += chosen;
    }
    planned.push_back(std::move(path));
  }
  return planned;
}

}  // namespace zof::app

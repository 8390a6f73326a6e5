#include "app/share/entry_names.hpp"

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "app/export/names.hpp"

namespace zof::share {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// One folder of the shared tree: its children by their own names, each with
// the name it is sent under.
struct Node {
  std::string sent;
  std::map<std::string, std::unique_ptr<Node>> children;
};

// Gives every child of `folder` its sent name: unchanged names first, then
// the changed ones, in byte order, each the first free candidate.
void name_children(Node& folder) {
  std::set<std::string> taken;
  std::vector<std::pair<const std::string*, Node*>> changed;
  for (auto& [name, child] : folder.children) {
    std::string sent = sendable_name(name);
    if (sent == name) {
      child->sent = name;
      taken.insert(name);
    } else {
      changed.emplace_back(&name, child.get());
    }
  }
  for (auto& [name, child] : changed) {
    const std::string want = sendable_name(*name);
    // Candidates differ from each other, and at most children - 1 names are
    // taken, so one of the first `children` candidates is free.
    child->sent = want;
    for (unsigned n = 0; n <= folder.children.size(); ++n) {
      std::string candidate = app::free_name_candidate(want, n);
      if (taken.insert(candidate).second) {
        child->sent = std::move(candidate);
        break;
      }
    }
  }
}

}  // namespace

std::string sendable_name(std::string_view name) {
  std::string out(name);
  if (out.size() >= 2 && ascii_letter(out[0]) && out[1] == ':') out[1] = '_';
  for (char& c : out) {
    if (c == '\\') c = '_';
  }
  return out;
}

std::vector<std::string> folder_entry_names(const std::vector<std::vector<std::string>>& paths) {
  Node top;
  for (const auto& parts : paths) {
    Node* at = &top;
    for (const std::string& part : parts) {
      auto& child = at->children[part];
      if (!child) child = std::make_unique<Node>();
      at = child.get();
    }
  }
  // An explicit stack instead of recursion: a deep tree cannot exhaust the call stack.
  std::vector<Node*> pending = {&top};
  while (!pending.empty()) {
    Node* folder = pending.back();
    pending.pop_back();
    name_children(*folder);
    for (auto& [name, child] : folder->children) pending.push_back(child.get());
  }
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& parts : paths) {
    const Node* at = &top;
    std::string name;
    for (const std::string& part : parts) {
      at = at->children.at(part).get();
      if (!name.empty()) name.push_back('/');
      name += at->sent;
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace zof::share

// Top-down directory walk with the semantics of os.walk(top) (topdown, links
// to directories not followed, unlistable directories passed over).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kv {

// Calls visit(dir_path, file_names) for every directory below and including
// `top`, a directory before the directories inside it, each subtree walked
// completely before the next. Entries come in the order the system lists them
// unless `sorted` is set. `file_names` holds the non-directory entries.
template <typename Visit>
void walk_tree(const std::string& top, Visit&& visit, bool sorted = false) {
  std::vector<std::string> dirs, files;
  DIR* d = opendir(top.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    bool is_dir = false, is_link = false;
    std::string path = top + "/" + n;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
        else type = DT_REG;
      }
    }
    if (type == DT_DIR) {
      is_dir = true;
    } else if (type == DT_LNK) {
      struct stat st;  // a link counts as a directory when its target is one
      is_link = true;
      is_dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (!is_link) dirs.emplace_back(n);  // listed as a directory, never entered
    } else {
      files.emplace_back(n);
    }
  }
  closedir(d);
  if (sorted) {
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
  }
  visit(top, files);
  for (const auto& name : dirs) walk_tree(top + "/" + name, visit, sorted);
}

inline bool ends_with(const std::string& s, const char* suffix) {
  std::string t(suffix);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Dotted module name of a module file at `rel` (a path relative to the
// directory of package `prefix`): separators become dots, then the suffix is
// dropped, and for a compiled file ("...so") the platform tag before it too.
inline std::string module_name(const std::string& prefix, const std::string& rel) {
  size_t drop = ends_with(rel, "so") ? 2 : 1;
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/' || rel[i] == '.') {
      parts.push_back(rel.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string name = prefix;
  for (size_t i = 0; i + drop < parts.size(); ++i) name += "." + parts[i];
  return name;
}

}  // namespace kv

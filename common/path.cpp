/*
 * Cleans, joins and splits "/"-separated paths as text alone, so a ".." drops the element before
 * it even where that element is a link. JoinPath and DirPath pass what they build through
 * CleanPath. PathElements and PathBelow leave ".." standing, so a caller can walk a path one
 * element at a time.
 */
#include "common/path.h"

namespace common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Output length below which ".." may not backtrack: the root, or ".."
  // elements that a relative path keeps.
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Backs up to the last separator, which goes too: "a/b" is cut at 1 and leaves "a".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Raises the floor past this "..", so that in "../../x" the second one is kept and does
        // not cancel the first.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  // CleanPath would make this ".", but joining nothing, or only empty elements, gives an empty
  // path.
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash stays in what is cleaned, so "/x" gives "/" and not ".", while "a/b/" gives "a/b".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::vector<std::string> PathElements(std::string_view path) {
  std::vector<std::string> elements;
  ForEachElement(path, [&](std::string_view element) {
    if (!element.empty() && element != ".") elements.emplace_back(element);
  });
  return elements;
}

std::string PathBelow(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  if (name.empty()) return std::string(directory);
  std::string path(directory);
  // Keeps "/" and "x" from becoming "//x", as nothing is cleaned here.
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

}  // namespace common

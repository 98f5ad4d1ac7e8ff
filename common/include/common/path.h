#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Lexical path handling with "/" separators. Nothing here consults the file
// system, resolves symbolic links or makes a path absolute.

// Cleans a path: runs of "/" become one, "." elements drop out, an element
// followed by ".." drops together with it, ".." directly after the root drops,
// and a trailing "/" goes unless the whole path is "/". Leading ".." elements
// of a relative path stay. An empty result is ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; the empty text
// when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The path without its last element, cleaned ("." when there is none).
std::string DirPath(std::string_view path);

// The path of name in directory, nothing cleaned: name alone in the empty
// directory, the directory alone for the empty name, and one "/" between
// them, none added after a directory that ends in one ("/" and "a" give "/a").
std::string PathBelow(std::string_view directory, std::string_view name);

// Calls visit with each element of a "/"-separated text, in order, the empty
// ones included ("/a//b/" gives "", "a", "", "b", "").
template <typename Visit>
void ForEachElement(std::string_view text, Visit visit) {
  while (true) {
    const std::size_t slash = text.find('/');
    visit(text.substr(0, slash));
    if (slash == std::string_view::npos) return;
    text.remove_prefix(slash + 1);
  }
}

// The elements a walk down a path steps through: the empty ones and "."
// left out, ".." kept ("/a/./b//" gives "a", "b").
std::vector<std::string> PathElements(std::string_view path);

}  // namespace common

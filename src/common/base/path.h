#pragma once
// Lexical work on slash-separated paths: nothing here looks at the file system.

#include <string>
#include <string_view>

namespace zendrels {

// Collapses repeated slashes, drops "." elements and resolves ".." against the element
// before it where there is one (at the root it goes away); "." for nothing left.
std::string CleanPath(std::string_view path);

// The text after the last slash.
std::string BaseOf(std::string_view path);

// Everything before the last slash, cleaned; "." when there is no slash.
std::string DirOf(std::string_view path);

// a and b joined by a slash, cleaned.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace zendrels

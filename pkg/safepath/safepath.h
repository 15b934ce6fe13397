// Package safepath: lexical path tests shared by the services that must keep
// a path inside a folder. Pure string work on slash-separated (Linux) paths;
// it touches no file system and depends on nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::safepath {

/// The shortest equivalent path by lexical processing: repeated separators
/// collapse, "." elements go, ".." removes the element before it (never
/// above "/" for an absolute path); an empty result is ".".
std::string Clean(std::string_view path);

/// The path of target relative to base, after cleaning both; nullopt when
/// one is absolute and the other is not, or when base has ".." elements
/// that cannot be resolved against target.
std::optional<std::string> Rel(std::string_view base, std::string_view target);

/// The relative path from folder to path when path lies inside folder
/// ("." for the folder itself); nullopt otherwise.
std::optional<std::string> RelInside(std::string_view folder, std::string_view path);
/// RelInside without the test that the result is not absolute.
std::optional<std::string> RelUnder(std::string_view folder, std::string_view path);

}  // namespace quenlor::safepath

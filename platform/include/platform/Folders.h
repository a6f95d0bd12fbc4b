#pragma once
// The program's folder and folder creation. Paths use "/"; folder texts end with "/".

#include <string>

// The folder of the running program ("/opt/calvane/"), or empty when it cannot be read.
std::string GetModuleFolder();

// The part before the last "/", without it; "/" for a path directly below the root; empty
// when there is no "/".
std::string GetParentFolder(const std::string& path);

bool IsDirectory(const std::string& path);

// A relative path (the empty one included) is taken below the program folder, with "." and
// ".." resolved; then a "/" is added when the text is not empty and lacks one.
std::string MakeAbsoluteFolder(const std::string& path);

// Creates the folder (mode 0750), and with `withParents` its missing parents first. True when
// the folder exists afterwards; false for an empty path or a file in the way.
bool CreateFolders(const std::string& path, bool withParents);

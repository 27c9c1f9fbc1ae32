#pragma once
// A look at a shared object before it is loaded: the loader maps a truncated
// file without complaint and the process dies of SIGBUS when it touches the
// missing part, so a module is read and checked first.

#include <string>

/// Why the file at `path` cannot be loaded into this process (not there, not
/// an ELF shared object, another architecture, cut short); empty when it
/// looks whole and fit.
std::string ModuleFileProblem(const std::string& path);

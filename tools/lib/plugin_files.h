// Where zqn-host finds the plug-in when --plugin is not given, and the
// version text the plug-in carries. Pure string work; the callers read the
// file system.
#pragma once

#include <functional>
#include <string>

namespace zqntools {

// The plug-in zqn-host loads by default, from the program's own path
// (/proc/self/exe): an installed program (in a folder named bin) takes the
// installed one at <prefix>/<installed_rel>, the program being
// <prefix>/bin/zqn-host, whatever lies elsewhere; a program of the build tree
// (in the build's tools folder) takes the built plug-in at
// <program's folder>/<built_rel> when `exists` says it is there, else the
// installed one. The relative paths come from the build, neither holds the
// build machine's folders.
std::string default_plugin_path(const std::string& program, const std::string& built_rel,
                                const std::string& installed_rel,
                                const std::function<bool(const std::string&)>& exists);

// The text after the marker "qxrchargerzqn version " in the bytes of a
// plug-in file ("1.0.0"), up to the first byte that is not printable; empty
// when there is none.
std::string version_text_in(const std::string& bytes);

}  // namespace zqntools

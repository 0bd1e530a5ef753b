// Where zqn-host finds the plug-in when --plugin is not given, and the
// version text the plug-in carries. Pure string work; the callers read the
// file system.
#pragma once

#include <functional>
#include <string>

namespace zqntools {

// The plug-in zqn-host loads by default, from the program's own path
// (/proc/self/exe): in a build tree, recognised by its marker file at
// <program's folder>/<marker_rel> (the build's CMakeCache.txt), the built
// plug-in at <program's folder>/<built_rel> when `exists` says both are
// there; otherwise the installed one at <prefix>/<installed_rel>, the program
// being <prefix>/bin/zqn-host. The relative paths come from the build, none
// holds the build machine's folders.
std::string default_plugin_path(const std::string& program, const std::string& marker_rel,
                                const std::string& built_rel, const std::string& installed_rel,
                                const std::function<bool(const std::string&)>& exists);

// The text after the marker "qxrchargerzqn version " in the bytes of a
// plug-in file ("1.0.0"), up to the first byte that is not printable; empty
// when there is none.
std::string version_text_in(const std::string& bytes);

}  // namespace zqntools

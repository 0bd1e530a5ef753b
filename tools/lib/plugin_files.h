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

// The same text as version_text_in over all the bytes `read` gives, read
// only as far as the first marker and the version text after it (a plug-in
// holds it in its first tenth). `read(buf, n)` fills at most n bytes of
// `buf` and returns how many, 0 at the end (or on a failure). `chunk`: the
// bytes asked for at a time.
std::string version_text_in_stream(const std::function<size_t(char*, size_t)>& read,
                                   size_t chunk = 65536);

}  // namespace zqntools

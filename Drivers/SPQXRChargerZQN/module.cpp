// The plug-in's code is the device and protocol libraries, linked whole into
// qxrchargerzqn.so; this unit gives the module target a source and carries
// the plug-in's version text.

#ifndef ZQN_VERSION
#error "ZQN_VERSION must be defined by the build"
#endif

// The version as plain text in the library's read-only data, without a symbol
// of its own (the library exports only get_providers): `strings
// qxrchargerzqn.so | grep version` shows it, and zqn-host finds it in the file
// it loads and writes it to its log. The text starts with the marker
// "qxrchargerzqn version " that the host looks for.
namespace {
__attribute__((used)) const char kVersionText[] = "qxrchargerzqn version " ZQN_VERSION;
}  // namespace

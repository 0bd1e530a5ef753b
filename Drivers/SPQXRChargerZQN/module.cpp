// The plug-in's code is the device and protocol libraries, linked whole into
// qxrchargerzqn.so; this unit only gives the module target a source.

// Compiled (syntax only) by the tests tools.include_path.* with the include
// folders of a tools' or the host's target, and the headers that target is
// meant to see chosen by the macros: each must be found, the device class's
// must not. The compiler stops at the first missing header, so an error on
// the last line shows that all the others were read.
#ifdef ZQN_CHECK_HOST
#include "SPModbus.h"  // the framework's headers
#include "tvx_host.h"
#endif
#ifdef ZQN_CHECK_TOOLS
#include "QXRChargerZQN_interface.h"  // the record
#include "command_parser.h"
#endif
#ifdef ZQN_CHECK_CORE
#include "infy_protocol.h"  // the protocol core
#endif
#include "QXRChargerZQN.h"  // the device class: not on the path

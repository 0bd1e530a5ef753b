// A library that needs a symbol no host exports.
#include <memory>
#include <vector>

#include "Provider.h"

void tvx_symbol_no_host_has();

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
    tvx_symbol_no_host_has();
    return {};
}

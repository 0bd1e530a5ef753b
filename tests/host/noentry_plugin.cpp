// A library whose entry lacks extern "C": its name is decorated, so the host
// cannot find get_providers.
#include <memory>
#include <vector>

#include "Provider.h"

__attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
    return {};
}

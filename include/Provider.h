// Root of every factory a plug-in hands the host through get_providers().
#pragma once

#pragma GCC visibility push(default)

class Provider {
  public:
    virtual ~Provider();
};

#pragma GCC visibility pop

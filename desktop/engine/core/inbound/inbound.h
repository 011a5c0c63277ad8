// What every inbound offers the instance that starts and closes it.
#pragma once

#include "core/core.h"

namespace orv::core {

class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual Status Start() = 0;
  // Closes the listeners; they are released when it returns.
  virtual void Close() = 0;
};

}  // namespace orv::core

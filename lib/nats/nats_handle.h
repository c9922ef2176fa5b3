// One owning pointer type per NATS client handle, released by the library's own destroy call.
#pragma once

#include <nats/nats.h>

#include <memory>

namespace kelvo {

template <auto Destroy>
struct Destroyer {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};

using NatsOptions = std::unique_ptr<natsOptions, Destroyer<natsOptions_Destroy>>;

}  // namespace kelvo

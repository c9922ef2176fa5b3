// One owning pointer type per NATS client handle, released by the library's own destroy call.
#pragma once

#include <nats/nats.h>

#include <memory>

namespace kelvo {

// Destroy is the library function itself, fixed at compile time, so the deleter holds no state and
// each alias below ties a handle type to its own release call. Pairing a handle with another
// type's function fails to compile once the deleter is used.
template <auto Destroy>
struct Destroyer {
  template <class T>
  void operator()(T* p) const {
    // unique_ptr does not run its deleter when it holds null, so p is a live handle here. Wrap a
    // raw handle once, after the create call succeeded, as NatsOptionsFor does, and do not destroy
    // it by hand afterwards.
    Destroy(p);
  }
};

// Each named after its handle's type.
using NatsOptions = std::unique_ptr<natsOptions, Destroyer<natsOptions_Destroy>>;
using NatsConnection = std::unique_ptr<natsConnection, Destroyer<natsConnection_Destroy>>;
using NatsSubscription = std::unique_ptr<natsSubscription, Destroyer<natsSubscription_Destroy>>;
using NatsMsg = std::unique_ptr<natsMsg, Destroyer<natsMsg_Destroy>>;
using JsCtx = std::unique_ptr<jsCtx, Destroyer<jsCtx_Destroy>>;
using JsAccountInfo = std::unique_ptr<jsAccountInfo, Destroyer<jsAccountInfo_Destroy>>;
using JsStreamInfo = std::unique_ptr<jsStreamInfo, Destroyer<jsStreamInfo_Destroy>>;
using JsStreamInfoList = std::unique_ptr<jsStreamInfoList, Destroyer<jsStreamInfoList_Destroy>>;
using JsStreamNamesList = std::unique_ptr<jsStreamNamesList, Destroyer<jsStreamNamesList_Destroy>>;
using JsConsumerInfo = std::unique_ptr<jsConsumerInfo, Destroyer<jsConsumerInfo_Destroy>>;
using JsConsumerInfoList =
    std::unique_ptr<jsConsumerInfoList, Destroyer<jsConsumerInfoList_Destroy>>;
using JsPubAck = std::unique_ptr<jsPubAck, Destroyer<jsPubAck_Destroy>>;
using JsMsgMetaData = std::unique_ptr<jsMsgMetaData, Destroyer<jsMsgMetaData_Destroy>>;
using KvStore = std::unique_ptr<kvStore, Destroyer<kvStore_Destroy>>;
using KvEntry = std::unique_ptr<kvEntry, Destroyer<kvEntry_Destroy>>;

}  // namespace kelvo

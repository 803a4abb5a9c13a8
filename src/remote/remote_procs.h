// The remote procedures: one per export but vornu_init and vornu_deinit.
#ifndef VORNU_REMOTE_REMOTE_PROCS_H_
#define VORNU_REMOTE_REMOTE_PROCS_H_

#include "hostlib_api.h"

namespace vornu {

// Registers every procedure with proxy_regist_fun, which must be bound.
void RegisterRemoteProcedures();

namespace remote {

struct Procedure {
  const char* name;
  RemoteHandler handler;
};

// The 18 operation handlers, in the order of registration.
const Procedure* OperationProcedures(int* count);

// The subscription: a calling peer receives every message through its
// remote function "TaskRecall".
int32_t VORNU_CALL SubscribeHandler(tromvel_call_handle call);
void VORNU_CALL RemoteMsgSink(const char* text, void* peer);

}  // namespace remote
}  // namespace vornu

#endif  // VORNU_REMOTE_REMOTE_PROCS_H_

/*
 * Hands the name and handler of each remote procedure to the bound library: the operations, the
 * two subscriptions, the extensions and last the quick handlers.
 */
#include "host_libs.h"
#include "remote_procs.h"

namespace vornu {

void RegisterRemoteProcedures(const RuleSnapshots& snapshots) {
  const proxy_regist_fun_fn regist = HostLibs().remote.proxy_regist_fun;
  if (regist == nullptr) return;
  int count = 0;
  const remote::Procedure* procedures = remote::OperationProcedures(snapshots, &count);
  for (int i = 0; i < count; ++i) regist(procedures[i].name, procedures[i].handler);
  regist("vornu_regist_msg", &remote::SubscribeHandler);
  regist("vornux_regist_event", &remote::EventSubscribeHandler);
  const remote::Procedure* extensions = remote::ExtensionProcedures(&count);
  for (int i = 0; i < count; ++i) regist(extensions[i].name, extensions[i].handler);
  // This function is optional: where the library lacks it, the handlers registered above serve the
  // reads alone.
  if (const proxy_regist_quick_fn quick = HostLibs().remote.proxy_regist_quick) {
    const remote::Procedure* reads = remote::QuickProcedures(&count);
    for (int i = 0; i < count; ++i) quick(reads[i].name, reads[i].handler);
  }
}

}  // namespace vornu

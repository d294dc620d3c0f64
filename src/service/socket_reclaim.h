// Freeing the daemon socket path before a newly installed daemon starts: the
// processes holding it are asked to end, then forced, and a socket file that
// nobody answers on any more is removed.
#ifndef VANTLE_SERVICE_SOCKET_RECLAIM_H_
#define VANTLE_SERVICE_SOCKET_RECLAIM_H_

#include <string>

#include "base/error.h"
#include "service/service_host.h"

namespace vantle::service {

// Frees socketPath (nothing for ""), in the calling process, one step after
// another:
//  1. SIGTERM to every holder the host lists (never the calling process);
//  2. when any was listed, the socket is probed every 100 ms for up to 2 s
//     until it stops answering;
//  3. when it still answers, SIGKILL to the holders listed anew, then probes
//     every 100 ms for up to 1 s more;
//  4. a socket that still answers is kept: "daemon socket PATH is still
//     answering; stop the daemon that serves it and try again";
//  5. otherwise the path is removed (a missing one is fine; another removal
//     failure is returned).
// Signal failures and a missing lsof are silent.
Status reclaimDaemonSocket(ServiceHost& host, const std::string& socketPath);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SOCKET_RECLAIM_H_
